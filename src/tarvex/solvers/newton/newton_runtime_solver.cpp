#include "tarvex/solvers/newton/newton_solver.hpp"

#include "tarvex/solvers/newton/newton_solver_impl.hpp"

namespace tarvex::v1 {

// Kept apart from the SparseLUPolicy instantiation so the two compile in parallel.
template class NewtonRaphsonSolver<RuntimeLinearSolver>;

}  // namespace tarvex::v1
