#pragma once

#include <algorithm>

#include "tarvex/solvers/newton/newton_solve_state.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"
#include "tarvex/solvers/newton/newton_workspace.hpp"

namespace tarvex::v1 {

template <typename Policy>
void NewtonRaphsonSolver<Policy>::globalise_step(detail::NewtonSolve& s, int i) {
    auto& w = *work;
    NewtonResult& result = s.result;
    Eigen::VectorXd& dx = w.step;
    s.clamped = detail::limit_step(dx, opts);

    if (opts.enable_trust_region) {
        const double length = dx.norm();
        if (length > s.radius && length > detail::solver_epsilon) {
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

}  // namespace tarvex::v1
