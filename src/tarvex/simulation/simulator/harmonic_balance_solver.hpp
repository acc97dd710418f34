#pragma once

#include <Eigen/Core>

#include "tarvex/simulation/simulator/harmonic_balance_system.hpp"
#include "tarvex/solvers/linear/linear_solve_result.hpp"
#include "tarvex/solvers/linear/linear_solver_config.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"
#include "tarvex/solvers/linear/sparse_matrix.hpp"

namespace tarvex::v1 {

// The linear solves of the harmonic-balance Newton iteration: GMRES on the whole Jacobian,
// multiplied through the system's transforms, preconditioned by its block-circulant
// average. Its cost per iteration grows with N log N, where a factorisation of the
// explicit Jacobian, whose samples all couple, grows with N cubed. The Jacobian the
// Newton iteration hands in carries the block diagonal only (HarmonicBalanceSystem::
// linearize), which is all it reads of it.
class HarmonicBalanceLinearSolver {
public:
    void use(HarmonicBalanceSystem& hb_system, const IterativeSolverConfig& settings) {
        system = &hb_system;
        config = settings;
    }

    bool analyze(const SparseMatrix&) { return system != nullptr; }
    bool factorize(const SparseMatrix&) { return system != nullptr && system->factor_preconditioner(); }
    LinearSolveResult solve(const Eigen::VectorXd& rhs);

private:
    HarmonicBalanceSystem* system = nullptr;
    IterativeSolverConfig config;
};

extern template class NewtonRaphsonSolver<HarmonicBalanceLinearSolver>;

}  // namespace tarvex::v1
