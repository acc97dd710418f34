#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "tarvex/solvers/newton/newton_solve_state.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"
#include "tarvex/solvers/newton/newton_workspace.hpp"
#include "tarvex/solvers/newton/residual_convergence.hpp"
#include "tarvex/solvers/euclidean_norm.hpp"

namespace tarvex::v1 {

template <typename Policy>
bool NewtonRaphsonSolver<Policy>::step_converges(detail::NewtonSolve& s, const Eigen::VectorXd& x_new,
                                                 const Eigen::VectorXd& start_point, int i) {
    auto& w = *work;
    const auto& tolerances = checker.tolerances;
    const SparseMatrix& row_terms = s.jacobian_current ? w.jacobian : w.empty_matrix;
    if (opts.num_nodes < 1 && opts.num_branches < 1) {
        return residual_converged(w.residual, row_terms, start_point, tolerances.residual_tol,
                                  ResidualNorm::Euclidean, w.convergence_scratch);
    }
    // The table holds every row's weighted error, formed as weighted_error forms it: its
    // largest is that norm, without a second pass over the rows.
    double weighted = 0.0;
    if (opts.check_per_variable) {
        checker.check_variables_into(x_new, w.step, opts.num_nodes, opts.num_branches,
                                     s.result.variable_convergence);
        weighted = s.result.variable_convergence.max_error();
    } else {
        weighted = checker.weighted_error(x_new, w.step, opts.num_nodes, opts.num_branches);
    }
    s.result.final_weighted_error = weighted;
    if (weighted <= 1.0) {
        return residual_converged(w.residual, row_terms, start_point, tolerances.residual_tol, ResidualNorm::Largest,
                                  w.convergence_scratch);
    }
    // A start point whose residual is round-off in every row already solves the system as
    // well as doubles can: the step from it only images that round-off, which may exceed an
    // unknown's tolerance for good. A source current through a closed switch of 1 MS is
    // resolved to 1 MS times one unit in the last place of its voltages, some nA at 10 V,
    // against a tolerance of 1 pA plus its relative part; Newton would iterate to its limit.
    // The first start point is the caller's guess (the last step's state), at round-off only
    // where nothing changes: one more iteration settles that, and the first step of every
    // solve is spared the test.
    return i >= 1 && tolerances.residual_tol > 0.0 && potentials_settled(x_new, w.step) &&
           residual_at_roundoff(w.residual, row_terms, start_point, w.convergence_scratch);
}

template <typename Policy>
bool NewtonRaphsonSolver<Policy>::potentials_settled(const Eigen::VectorXd& x, const Eigen::VectorXd& step) const {
    // Round-off excuses a current, never a potential: a step that still moves a node beyond
    // its tolerance finds a potential the equations do not fix in doubles. A node held only
    // by leakage against a capacitor's companion at a picosecond step is one: the round-off
    // floor of its rows grows with the potential itself, so any potential would pass them.
    return checker.weighted_error(x, step, opts.num_nodes, 0) <= 1.0;
}

template <typename Policy>
bool NewtonRaphsonSolver<Policy>::accept_iterate(detail::NewtonSolve& s, int i) {
    auto& w = *work;
    NewtonResult& result = s.result;
    if (!s.tested) {
        w.next_point.noalias() = s.x + s.damping * w.step;
    }
    if (opts.enable_anderson) {
        anderson_update(s.x, w.next_point);
    }
    if (!w.next_point.allFinite()) {
        detail::finish(result, SolverStatus::NumericalError, "Newton step is not finite", i + 1);
        // A finite iterate and step whose sum is not: the iterate overflows there.
        if (s.x.allFinite() && w.step.allFinite()) {
            result.overflow = {detail::first_non_finite_row(w.next_point), false};
        }
        return false;
    }
    if (s.broyden_mode) {
        w.broyden.previous_point = s.x;
        w.broyden.previous_residual = w.residual;
    }
    s.x.swap(w.next_point);

    // The start point of this iteration is now in next_point.
    // A step the limits shortened is no Newton correction: its size says nothing of the
    // distance to the solution (5 V at a node of kilovolts is within its tolerance).
    if (!s.tested) {
        s.converged = step_converges(s, s.x, w.next_point, i) && !s.clamped;
    }
    if (s.converged) {
        detail::finish(result, SolverStatus::Success, {}, i + 1);
        return false;
    }

    // A clamped step shrinks the residual slowly by design; it is not a stall.
    if (opts.enable_stall_detection && opts.track_history && !s.clamped && opts.stall_window >= 1 &&
        result.history.is_stalling(static_cast<std::size_t>(opts.stall_window), opts.stall_threshold)) {
        detail::finish(result, SolverStatus::ConvergenceStall, "Convergence stalled", i + 1);
        return false;
    }
    return true;
}

template <typename Policy>
void NewtonRaphsonSolver<Policy>::finish_after_last_iteration(detail::NewtonSolve& s) {
    auto& w = *work;
    NewtonResult& result = s.result;
    Eigen::VectorXd& f = w.residual;
    cached_residual(s.x, f);
    const double final_norm = euclidean_norm(f);
    result.final_residual = final_norm;
    const int iterations_run = std::max(opts.max_iterations, 0);
    // The last J assembled is near enough to the solution to size its rows' terms.
    if (!std::isfinite(final_norm)) {
        detail::finish(result, SolverStatus::NumericalError, "Residual is not finite", iterations_run);
        detail::note_residual_overflow(result, s.x, f);
    } else if (potentials_settled(s.x, w.step) &&
               residual_converged(f, s.jacobian_assembled ? w.jacobian : w.empty_matrix, s.x,
                                  checker.tolerances.residual_tol, ResidualNorm::Euclidean, w.convergence_scratch)) {
        detail::finish(result, SolverStatus::Success, {}, iterations_run);
    } else {
        detail::finish(result, SolverStatus::MaxIterationsReached, "Max iterations reached", iterations_run);
    }
}

}  // namespace tarvex::v1
