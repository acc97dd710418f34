/*
 * Running totals and last-call values of the runtime linear solver. Its calls add to the total_
 * fields and overwrite the last_ fields, and set_config starts the whole struct again from zero.
 */
#pragma once

#include <optional>

#include "tarvex/solvers/linear/linear_solver_config.hpp"

namespace tarvex::v1 {

// Counters and wall-clock times of the runtime linear solver (seconds, steady clock).
struct LinearSolverTelemetry {
    int total_solve_calls = 0;
    int total_analyze_calls = 0;
    int total_factorize_calls = 0;
    int total_iterations = 0;
    int total_fallbacks = 0;
    // Stays 0 after a direct solve; only GMRES, BiCGSTAB and CG runs set it, together with
    // last_error and last_preconditioner.
    int last_iterations = 0;
    double last_error = 0.0;
    double total_analyze_time_seconds = 0.0;
    double total_factorize_time_seconds = 0.0;
    double total_solve_time_seconds = 0.0;
    double last_analyze_time_seconds = 0.0;
    double last_factorize_time_seconds = 0.0;
    double last_solve_time_seconds = 0.0;
    std::optional<LinearSolverKind> last_solver;
    std::optional<IterativeSolverConfig::PreconditionerKind> last_preconditioner;
};

}  // namespace tarvex::v1
