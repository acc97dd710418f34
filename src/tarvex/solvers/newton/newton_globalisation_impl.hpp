#pragma once

#include <algorithm>

#include "tarvex/solvers/newton/newton_solve_state.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"
#include "tarvex/solvers/newton/newton_workspace.hpp"
#include "tarvex/solvers/newton/residual_convergence.hpp"
#include "tarvex/solvers/euclidean_norm.hpp"

namespace tarvex::v1 {

template <typename Policy>
void NewtonRaphsonSolver<Policy>::globalise_step(detail::NewtonSolve& s, int i) {
    auto& w = *work;
    NewtonResult& result = s.result;
    Eigen::VectorXd& dx = w.step;
    const bool limited = detail::step_would_be_limited(dx, opts);
    double length = opts.enable_trust_region ? euclidean_norm(dx) : 0.0;
    const auto beyond_radius = [&] { return length > s.radius && length > detail::solver_epsilon; };
    if ((limited || beyond_radius()) && full_step_solves(s)) {
        s.clamped = false;
        w.next_point.swap(w.trial_point);
        s.converged = step_converges(s, w.next_point, s.x, i);
        s.tested = true;
        return;
    }
    s.clamped = limited && detail::limit_step(dx, opts);

    if (opts.enable_trust_region) {
        if (s.clamped) {
            length = euclidean_norm(dx);
        }
        if (beyond_radius()) {
            dx *= s.radius / length;
            ++result.trust_region_clamps;
            result.convergence_aid_events.emplace_back("TrustRegion");
        }
    }

    s.tested = false;
    s.converged = false;
    // Backtracking needs a descent direction of the residual norm; a step clamped row
    // by row is none (near a diode or switch edge no fraction of it need lower the
    // norm), and the limit already bounds how far it moves.
    if (!opts.auto_damping || s.clamped) {
        return;
    }
    s.trial.assemble = false;
    if (s.trial_may_assemble && i + 1 < opts.max_iterations &&
        std::min(opts.initial_damping, 1.5 * s.damping) == s.damping) {
        // The iterate the search gives when it keeps the damping, tested now to know
        // whether an iteration follows it.
        w.next_point.noalias() = s.x + s.damping * dx;
        s.converged = step_converges(s, w.next_point, s.x, i);
        s.tested = true;
        s.trial.assemble = !s.converged;
    }
    const auto [new_damping, backtracks] = line_search(s.x, dx, s.evaluate_trial, s.residual_norm, s.damping);
    s.trial.assemble = false;
    if (new_damping != s.damping) {
        s.tested = false;
    }
    s.damping = new_damping;
    if (backtracks >= 1) {
        result.line_search_backtracks += backtracks;
        result.convergence_aid_events.emplace_back("LineSearch");
        if (opts.enable_trust_region) {
            s.radius = std::max(s.radius * opts.trust_shrink, opts.trust_min);
        }
    } else if (opts.enable_trust_region) {
        s.radius = std::min(s.radius * opts.trust_expand, opts.trust_max);
        ++result.trust_radius_expansions;
    }
}

template <typename Policy>
bool NewtonRaphsonSolver<Policy>::full_step_solves(detail::NewtonSolve& s) {
    auto& w = *work;
    // Only a plain step qualifies: a Broyden or Newton-Krylov direction is not the
    // linearisation's own solution, and Anderson mixing moves the iterate elsewhere.
    if (!opts.take_solving_full_step || !s.trial_may_assemble || s.broyden_mode) {
        return false;
    }
    w.trial_point.noalias() = s.x + w.step;
    w.trial_residual.resize(s.n);
    cached_residual(w.trial_point, w.trial_residual);
    // The start point's Jacobian sizes the rows' round-off: where the step changed no device
    // state it is the Jacobian there too, and where it did the residual is far from round-off.
    // The point carries the round-off of the start point's values as well, where a step of
    // kilovolts cancels them: either point's terms may size it.
    const SparseMatrix& J = s.jacobian_current ? w.jacobian : w.empty_matrix;
    const double tolerance = checker.tolerances.residual_tol;
    return residual_converged(w.trial_residual, J, w.trial_point, tolerance, ResidualNorm::Largest,
                              w.convergence_scratch) ||
           residual_converged(w.trial_residual, J, s.x, tolerance, ResidualNorm::Largest, w.convergence_scratch);
}

}  // namespace tarvex::v1
