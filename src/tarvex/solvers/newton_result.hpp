/*
 * Holds what one Newton solve reports: the final iterate and status, the iteration count, the
 * final residual and weighted error, the iteration history, the per-variable tests, and the
 * counters and event names of the convergence aids it used.
 */
#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>

#include "tarvex/solvers/convergence_history.hpp"
#include "tarvex/solvers/per_variable_convergence.hpp"
#include "tarvex/solvers/solver_status.hpp"

namespace tarvex::v1 {

// Outcome of one Newton solve, with the report of the convergence aids it used.
struct NewtonResult {
    Eigen::VectorXd solution;
    SolverStatus status = SolverStatus::NumericalError;
    int iterations = 0;
    double final_residual = 0.0;
    double final_weighted_error = 0.0;
    ConvergenceHistory history;
    PerVariableConvergence variable_convergence;
    bool anderson_active = false;
    bool broyden_active = false;
    bool newton_krylov_active = false;
    int krylov_iterations = 0;
    int krylov_restarts = 0;
    // The last Krylov step's residual is overwritten every iteration, while the Krylov iteration
    // and restart counts above it add up over the whole solve.
    double krylov_residual = 0.0;
    int line_search_backtracks = 0;
    int trust_region_clamps = 0;
    int trust_radius_expansions = 0;
    std::vector<std::string> convergence_aid_events;
    std::string error_message;

    bool success() const { return status == SolverStatus::Success; }
};

}  // namespace tarvex::v1
