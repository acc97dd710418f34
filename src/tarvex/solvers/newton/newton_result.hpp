#pragma once

#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tarvex/solvers/newton/convergence_history.hpp"
#include "tarvex/solvers/newton/per_variable_convergence.hpp"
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
    double krylov_residual = 0.0;
    int line_search_backtracks = 0;
    int trust_region_clamps = 0;
    int trust_radius_expansions = 0;
    std::vector<std::string> convergence_aid_events;
    std::string error_message;

    bool success() const { return status == SolverStatus::Success; }
};

// A fresh result whose solution, lists and message keep their storage (the solution keeps
// its values too), so that a loop reusing one result allocates nothing.
inline void reset_keeping_storage(NewtonResult& result) {
    Eigen::VectorXd solution;
    solution.swap(result.solution);
    ConvergenceHistory history = std::move(result.history);
    PerVariableConvergence table = std::move(result.variable_convergence);
    std::vector<std::string> events = std::move(result.convergence_aid_events);
    std::string message = std::move(result.error_message);
    result = NewtonResult();
    result.solution.swap(solution);
    result.history = std::move(history);
    result.history.clear();
    result.variable_convergence = std::move(table);
    result.variable_convergence.clear();
    result.convergence_aid_events = std::move(events);
    result.convergence_aid_events.clear();
    result.error_message = std::move(message);
    result.error_message.clear();
}

}  // namespace tarvex::v1
