/*
 * Instantiates the Newton solver over SparseLUPolicy, so its member definitions compile here once.
 */
#include "tarvex/solvers/newton/newton_solver.hpp"

#include "tarvex/solvers/newton/newton_solver_impl.hpp"

namespace tarvex::v1 {

template class NewtonRaphsonSolver<SparseLUPolicy>;

}  // namespace tarvex::v1
