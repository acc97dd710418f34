#pragma once

#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tarvex/solvers/newton/convergence_history.hpp"
#include "tarvex/solvers/newton/per_variable_convergence.hpp"
#include "tarvex/solvers/solver_status.hpp"

namespace tarvex::v1 {

// Where a solve met a number beyond the range of doubles: the row of the unknown whose step
// or value overflows, or of the equation whose residual does; row -1 when none did.
struct NumericOverflow {
    int row = -1;
    bool in_residual = false;

    bool found() const { return row >= 0; }
};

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
    // Set by the exits for a step or residual that is not finite, when the cause is a number
    // too large for a double rather than a singular or undefined system.
    NumericOverflow overflow;
    // The solve ended because the linear solver could not solve a Newton step's system.
    bool linear_solve_failed = false;

    bool success() const { return status == SolverStatus::Success; }
};

// A fresh result whose solution, lists and message keep their storage (the solution keeps
// its values too), so that a loop reusing one result allocates nothing. Every other field
// takes its default here, field by field, which costs a step far less than building a
// whole result: a field added to NewtonResult is added here too. The defaults are read from
// one result built once, not one built and destroyed per call.
inline void reset_keeping_storage(NewtonResult& result) {
    static const NewtonResult fresh_scalars;
    result.status = fresh_scalars.status;
    result.iterations = fresh_scalars.iterations;
    result.final_residual = fresh_scalars.final_residual;
    result.final_weighted_error = fresh_scalars.final_weighted_error;
    result.history.clear();
    result.variable_convergence.clear();
    result.anderson_active = fresh_scalars.anderson_active;
    result.broyden_active = fresh_scalars.broyden_active;
    result.newton_krylov_active = fresh_scalars.newton_krylov_active;
    result.krylov_iterations = fresh_scalars.krylov_iterations;
    result.krylov_restarts = fresh_scalars.krylov_restarts;
    result.krylov_residual = fresh_scalars.krylov_residual;
    result.line_search_backtracks = fresh_scalars.line_search_backtracks;
    result.trust_region_clamps = fresh_scalars.trust_region_clamps;
    result.trust_radius_expansions = fresh_scalars.trust_radius_expansions;
    result.convergence_aid_events.clear();
    result.error_message.clear();
    result.overflow = fresh_scalars.overflow;
    result.linear_solve_failed = fresh_scalars.linear_solve_failed;
}

// Exchanges two results field by field, their storage included; no field is copied and
// nothing is allocated or freed. A field added to NewtonResult is added here too.
inline void swap_results(NewtonResult& a, NewtonResult& b) {
    a.solution.swap(b.solution);
    std::swap(a.status, b.status);
    std::swap(a.iterations, b.iterations);
    std::swap(a.final_residual, b.final_residual);
    std::swap(a.final_weighted_error, b.final_weighted_error);
    std::swap(a.history, b.history);
    std::swap(a.variable_convergence, b.variable_convergence);
    std::swap(a.anderson_active, b.anderson_active);
    std::swap(a.broyden_active, b.broyden_active);
    std::swap(a.newton_krylov_active, b.newton_krylov_active);
    std::swap(a.krylov_iterations, b.krylov_iterations);
    std::swap(a.krylov_restarts, b.krylov_restarts);
    std::swap(a.krylov_residual, b.krylov_residual);
    std::swap(a.line_search_backtracks, b.line_search_backtracks);
    std::swap(a.trust_region_clamps, b.trust_region_clamps);
    std::swap(a.trust_radius_expansions, b.trust_radius_expansions);
    a.convergence_aid_events.swap(b.convergence_aid_events);
    a.error_message.swap(b.error_message);
    std::swap(a.overflow, b.overflow);
    std::swap(a.linear_solve_failed, b.linear_solve_failed);
}

}  // namespace tarvex::v1
