#pragma once

#include <cstddef>
#include <limits>
#include <string_view>

#include <Eigen/Core>

#include "tarvex/solvers/newton/newton_result.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"

namespace tarvex::v1::detail {

// Iterations whose residual the history keeps, at most.
inline constexpr std::size_t max_history_records = 100;

// Whether the line search's next trial evaluates the whole system, and whether the last
// trial did (its point, residual and Jacobian are then in the workspace).
struct TrialAssembly {
    bool assemble = false;
    bool assembled = false;
};

// What one solve carries from one iteration to the next, beside the workspace buffers:
// the modes chosen at its start, the damping and trust radius, and what the present
// iteration has found so far.
struct NewtonSolve {
    NewtonSolve(NewtonResult& result, const NewtonSystemFunction& system)
        : result(result), x(result.solution), system(system) {}
    NewtonSolve(const NewtonSolve&) = delete;
    NewtonSolve& operator=(const NewtonSolve&) = delete;

    NewtonResult& result;
    Eigen::VectorXd& x;  // the iterate, kept in the result
    const NewtonSystemFunction& system;
    Eigen::Index n = 0;

    bool jfnk_mode = false;
    bool broyden_mode = false;
    // A system without unknowns has no step to solve for: no backend and no dense
    // factorization sees its 0 by 0 Jacobian.
    bool has_unknowns = false;
    bool trial_may_assemble = false;
    TrialAssembly trial;
    // The evaluator handed to the aids, and the line search's one, which may assemble.
    NewtonResidualFunction evaluate;
    NewtonResidualFunction evaluate_trial;

    double damping = 0.0;
    double radius = 0.0;
    double previous_norm = std::numeric_limits<double>::max();
    bool pattern_analyzed = false;
    // J is the matrix last given to the policy's analyze, unchanged since.
    bool jacobian_as_analysed = false;
    // The residual test sizes each row's terms from J: the one of this iteration's start
    // point in the loop, the last one of this solve at the end. Newton-Krylov iterations
    // leave J unassembled, and the test then has no terms to size.
    bool jacobian_current = false;
    bool jacobian_assembled = false;

    // The present iteration: the residual norm at its start point, whether its step was
    // clamped row by row, and whether next_point already holds the new iterate with
    // `converged` its test.
    double residual_norm = 0.0;
    // The start point's residual came from the line search, which measured its norm
    // (trial_norm in the workspace).
    bool residual_norm_known = false;
    bool clamped = false;
    bool tested = false;
    bool converged = false;
};

// Assigned, not moved in: a reused result keeps its message storage.
inline void finish(NewtonResult& result, SolverStatus status, std::string_view message, int iterations) {
    result.status = status;
    if (message.empty()) {
        result.error_message.clear();
    } else {
        result.error_message.assign(message);
    }
    result.iterations = iterations;
    result.history.set_final_status(status);
}

}  // namespace tarvex::v1::detail
