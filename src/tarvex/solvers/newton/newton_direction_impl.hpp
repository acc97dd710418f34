#pragma once

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "tarvex/solvers/newton/newton_solve_state.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"
#include "tarvex/solvers/newton/newton_workspace.hpp"

namespace tarvex::v1 {

// Good Broyden update of the dense approximate Jacobian from the last step; the first
// iteration starts it from the assembled J.
template <typename Policy>
void NewtonRaphsonSolver<Policy>::update_broyden_matrix(detail::NewtonSolve& s, int i) {
    auto& w = *work;
    auto& b = w.broyden;
    if (i == 0) {
        b.matrix = w.jacobian;
    } else {
        b.secant_step.noalias() = s.x - b.previous_point;
        const double step_squared = b.secant_step.squaredNorm();
        if (step_squared > detail::solver_epsilon) {
            b.secant_change.noalias() = w.residual - b.previous_residual;
            b.secant_change.noalias() -= b.matrix * b.secant_step;
            b.secant_change /= step_squared;
            b.matrix.noalias() += b.secant_change * b.secant_step.transpose();
        }
    }
}

template <typename Policy>
bool NewtonRaphsonSolver<Policy>::solve_direction(detail::NewtonSolve& s, int i) {
    auto& w = *work;
    NewtonResult& result = s.result;
    const Eigen::VectorXd& f = w.residual;
    Eigen::VectorXd& dx = w.step;
    bool direct_step = true;
    if (s.jfnk_mode) {
        const JfnkResult krylov = jfnk_step(s.x, f, s.evaluate, dx);
        result.krylov_iterations += krylov.iterations;
        result.krylov_restarts += krylov.restarts;
        result.krylov_residual = krylov.residual;
        if (krylov.success) {
            direct_step = false;
        } else {
            result.convergence_aid_events.emplace_back("JFNKFailure");
            evaluate_system(s);
            if (!analyze_pattern(s)) {
                detail::finish(result, SolverStatus::NumericalError, "Jacobian pattern analysis failed", i + 1);
                return false;
            }
        }
    } else if (s.broyden_mode) {
        auto& b = w.broyden;
        w.rhs.noalias() = -f;
        b.qr.compute(b.matrix);
        detail::least_squares_solve(b.qr, w.rhs, b.scratch, dx);
        if (dx.allFinite()) {
            direct_step = false;
        } else {
            result.convergence_aid_events.emplace_back("BroydenFallback");
        }
    }
    if (direct_step && s.has_unknowns) {
        // The right-hand side first, so that the solve follows the factorisation directly:
        // a policy that times both then reads the clock once between them.
        w.rhs.noalias() = -f;
        if constexpr (requires(Policy& p) { p.chain_next_solve(); }) {
            policy.chain_next_solve();
        }
        // Nothing has written J since the policy analysed it: it need not compare J with
        // what it holds a second time.
        if constexpr (requires(Policy& p) { p.factorize_next_as_analysed(); }) {
            if (std::exchange(s.jacobian_as_analysed, false)) {
                policy.factorize_next_as_analysed();
            }
        }
        if (!policy.factorize(w.jacobian)) {
            detail::finish(result, SolverStatus::SingularMatrix, "Jacobian is singular", i + 1);
            return false;
        }
        if (std::string error = solve_linear(w.rhs, dx); !error.empty()) {
            detail::finish(result, SolverStatus::NumericalError, error, i + 1);
            result.linear_solve_failed = true;
            // A solve that gave up short of a solution (an iterative one) is no overflow.
            if (dx.size() == s.n && !dx.allFinite()) {
                find_step_overflow(s);
            }
            return false;
        }
        if (dx.size() != s.n) {
            throw std::logic_error("Linear solver returned a solution of the wrong size");
        }
    }
    // A NaN step would pass the weighted test (NaN ratios do not raise it) and end as a
    // success with NaN in the solution.
    if (!dx.allFinite()) {
        detail::finish(result, SolverStatus::NumericalError, "Newton step is not finite", i + 1);
        if (direct_step) {
            find_step_overflow(s);
        }
        return false;
    }
    return true;
}

// The step solves J dx = -f, linear in f: with f scaled down by a power of two (exactly) a
// step that only overflowed comes out finite, and the rows it scales back past the largest
// double are where the solution lies beyond the range of doubles. A step still not finite
// at that scale comes from the matrix (singular, or nearly), not from the size of f.
template <typename Policy>
void NewtonRaphsonSolver<Policy>::find_step_overflow(detail::NewtonSolve& s) {
    auto& w = *work;
    const Eigen::VectorXd& f = w.residual;
    const double largest = f.size() > 0 ? f.cwiseAbs().maxCoeff() : 0.0;
    if (!(largest > 0.0) || !std::isfinite(largest)) {
        return;
    }
    int exponent = 0;
    std::frexp(largest, &exponent);
    for (Eigen::Index k = 0; k < f.size(); ++k) {
        w.rhs[k] = -std::ldexp(f[k], -exponent);
    }
    Eigen::VectorXd& dx = w.step;
    if (!solve_linear(w.rhs, dx).empty() || dx.size() != s.n || !dx.allFinite()) {
        return;
    }
    Eigen::Index row = 0;
    const double scaled = dx.cwiseAbs().maxCoeff(&row);
    if (!std::isfinite(std::ldexp(scaled, exponent))) {
        s.result.overflow = {static_cast<int>(row), false};
    }
}

}  // namespace tarvex::v1
