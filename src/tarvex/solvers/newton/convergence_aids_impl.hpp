/*
 * Implements the Newton solver's convergence aids, templated on the linear-solver policy. The
 * first is a matrix-free Jacobian-free Newton-Krylov step: restarted GMRES whose Jacobian-vector
 * products come from forward differences of the residual function. A backtracking line search and
 * Anderson acceleration of the iterates complete the set. All scratch lives in the solver's
 * workspace (work->krylov and work->anderson) and is resized rather than reallocated, so it
 * persists between calls. Within jfnk_step the order matters: the workspace is sized after rhs is
 * set, and each Arnoldi column is rotated before back substitution reads the triangular factor.
 */
#pragma once

#include <algorithm>
#include <cmath>

#include "tarvex/solvers/newton/newton_solver.hpp"
#include "tarvex/solvers/newton/newton_workspace.hpp"
#include "tarvex/solvers/euclidean_norm.hpp"

namespace tarvex::v1 {

// Approximately solves J dx = -f without forming J. dx is zeroed first and stays zero on every
// failure return. On the iteration-limit exit, success is false with an empty error, and dx still
// holds the accumulated correction.
template <typename Policy>
JfnkResult NewtonRaphsonSolver<Policy>::jfnk_step(const Eigen::VectorXd& x, const Eigen::VectorXd& f,
                                                  const ResidualFunction& evaluate, Eigen::VectorXd& dx) {
    auto& k = work->krylov;
    const Eigen::Index n = x.size();
    JfnkResult result;
    dx.setZero(n);

    k.rhs.noalias() = -f;
    double beta = euclidean_norm(k.rhs);
    // The tolerance is relative to the initial residual norm. The immediate return below therefore
    // happens only when f is zero, or when the tolerance option is 1 or more.
    const double tolerance = beta * (opts.krylov_tolerance > 0.0 ? opts.krylov_tolerance : 1e-6);
    if (beta <= tolerance) {
        result.success = true;
        result.residual = beta;
        return result;
    }

    // With no restart option the cycle length defaults to min(n, 30), and any value is clamped
    // into [1, n]. Example: n = 100 gives 30, n = 5 gives 5, and an option of 50 with n = 10 gives
    // 10. The default iteration limit is max(n, restart).
    Eigen::Index restart = opts.krylov_restart >= 1 ? opts.krylov_restart : std::min<Eigen::Index>(n, 30);
    restart = std::max<Eigen::Index>(std::min(restart, n), 1);
    const Eigen::Index limit =
        opts.krylov_max_iterations >= 1 ? opts.krylov_max_iterations : std::max(n, restart);

    size_krylov_workspace(n, restart);

    Eigen::Index steps = 0;
    // Captures steps by reference, so the reported iteration count is the total across all cycles
    // at the time of return.
    auto end = [&](bool success, const char* error, double residual) {
        result.success = success;
        result.error = error;
        result.iterations = static_cast<int>(steps);
        result.residual = residual;
        return result;
    };

    // Each pass is one GMRES cycle, started from k.residual (initially -f, because the correction
    // starts at zero). Finished cycles add their update into k.correction.
    for (;;) {
        if (beta <= tolerance) {
            dx = k.correction;
            return end(true, "", beta);
        }
        // Starts the Krylov basis from the normalised residual. The least-squares right-hand side
        // is beta times the first unit vector.
        k.basis.col(0) = k.residual / beta;
        k.hessenberg.setZero();
        k.cosines.setZero();
        k.sines.setZero();
        k.rotated_rhs.setZero();
        k.rotated_rhs[0] = beta;

        Eigen::Index col = 0;
        while (col < restart && steps < limit) {
            bool basis_formed = false;
            if (!arnoldi_column(x, f, evaluate, col, basis_formed)) {
                return end(false, "JFNK Jv evaluation failed", beta);
            }
            rotate_hessenberg_column(col);

            ++steps;
            // After the Givens rotations, |rotated_rhs[col + 1]| is the least-squares residual
            // norm over the current Krylov space, obtained without forming the iterate.
            const double estimate = std::abs(k.rotated_rhs[col + 1]);
            if (!std::isfinite(estimate)) {
                return end(false, "JFNK residual is not finite", estimate);
            }
            ++col;
            if (estimate <= tolerance) {
                // col has already been incremented, so exactly the columns built in this cycle are
                // back-substituted.
                const auto y = gmres_back_substitution(static_cast<int>(col));
                if (!y) {
                    return end(false, "JFNK backsolve failed", estimate);
                }
                dx.noalias() = k.basis.leftCols(col) * *y;
                dx += k.correction;
                return end(true, "", estimate);
            }
            // The Krylov space is invariant but the estimate is still above tolerance: there
            // is no next basis vector, so close the cycle and restart from the true residual.
            if (!basis_formed) {
                break;
            }
        }

        // At the end of a cycle its update is folded into the correction. The true residual rhs -
        // J*correction is then recomputed with one more difference product, instead of trusting
        // the rotated estimate.
        if (col > 0) {
            const auto y = gmres_back_substitution(static_cast<int>(col));
            if (!y) {
                return end(false, "JFNK restart backsolve failed", beta);
            }
            k.correction.noalias() += k.basis.leftCols(col) * *y;
        }
        if (!jacobian_vector_product(x, f, evaluate, k.correction, k.product)) {
            return end(false, "JFNK residual update failed", beta);
        }
        k.residual.noalias() = k.rhs - k.product;
        beta = euclidean_norm(k.residual);
        ++result.restarts;
        // When the limit is hit after a cycle, the partial correction is returned with success
        // false and no error text.
        if (steps >= limit) {
            dx = k.correction;
            return end(false, "", beta);
        }
    }
}

// Must run after k.rhs is set. The basis gets restart + 1 columns because column col writes basis
// column col + 1, and the Hessenberg matrix is (restart + 1) by restart. The residual is reset to
// rhs with a zero correction.
template <typename Policy>
void NewtonRaphsonSolver<Policy>::size_krylov_workspace(Eigen::Index n, Eigen::Index restart) {
    auto& k = work->krylov;
    k.basis.resize(n, restart + 1);
    k.hessenberg.resize(restart + 1, restart);
    k.cosines.resize(restart);
    k.sines.resize(restart);
    k.rotated_rhs.resize(restart + 1);
    k.coefficients.resize(restart);
    k.correction.setZero(n);
    k.residual = k.rhs;
    k.product.resize(n);
}

template <typename Policy>
bool NewtonRaphsonSolver<Policy>::arnoldi_column(const Eigen::VectorXd& x, const Eigen::VectorXd& f,
                                                 const ResidualFunction& evaluate, Eigen::Index col,
                                                 bool& basis_formed) {
    auto& k = work->krylov;
    // Column col of the Hessenberg matrix comes from J times basis column col, orthogonalised by
    // modified Gram-Schmidt: each projection is subtracted before the next is taken.
    if (!jacobian_vector_product(x, f, evaluate, k.basis.col(col), k.product)) {
        return false;
    }
    for (Eigen::Index l = 0; l <= col; ++l) {
        const double h = k.product.dot(k.basis.col(l));
        k.hessenberg(l, col) = h;
        k.product.noalias() -= h * k.basis.col(l);
    }
    const double next_norm = euclidean_norm(k.product);
    k.hessenberg(col + 1, col) = next_norm;
    // A remaining norm at or below solver_epsilon means the space is invariant. Basis column col +
    // 1 is then left unwritten, and jfnk_step ends the cycle.
    basis_formed = next_norm > detail::solver_epsilon;
    if (basis_formed) {
        k.basis.col(col + 1) = k.product / next_norm;
    }
    return true;
}

template <typename Policy>
void NewtonRaphsonSolver<Policy>::rotate_hessenberg_column(Eigen::Index col) {
    auto& k = work->krylov;
    // Earlier rotations are applied in order to the new column before its own rotation is built,
    // keeping the factor upper triangular.
    for (Eigen::Index l = 0; l < col; ++l) {
        const double upper = k.hessenberg(l, col);
        const double lower = k.hessenberg(l + 1, col);
        k.hessenberg(l, col) = k.cosines[l] * upper + k.sines[l] * lower;
        k.hessenberg(l + 1, col) = -k.sines[l] * upper + k.cosines[l] * lower;
    }
    const double a = k.hessenberg(col, col);
    const double h = k.hessenberg(col + 1, col);
    // Example for col = 0: a = 3 and h = 4 give q = 5, c = 0.6 and s = 0.8. The diagonal becomes
    // 5, and rotated_rhs {beta, 0} becomes {0.6 beta, -0.8 beta}, so the estimate is 0.8 beta. A
    // near-zero q uses the identity rotation.
    const double q = std::hypot(a, h);
    const double c = q <= detail::solver_epsilon ? 1.0 : a / q;
    const double s = q <= detail::solver_epsilon ? 0.0 : h / q;
    k.cosines[col] = c;
    k.sines[col] = s;
    k.hessenberg(col, col) = c * a + s * h;
    k.hessenberg(col + 1, col) = 0.0;
    const double g_upper = k.rotated_rhs[col];
    const double g_lower = k.rotated_rhs[col + 1];
    k.rotated_rhs[col] = c * g_upper + s * g_lower;
    k.rotated_rhs[col + 1] = -s * g_upper + c * g_lower;
}

template <typename Policy>
bool NewtonRaphsonSolver<Policy>::jacobian_vector_product(const Eigen::VectorXd& x, const Eigen::VectorXd& f,
                                                          const ResidualFunction& evaluate,
                                                          const Eigen::Ref<const Eigen::VectorXd>& v,
                                                          Eigen::Ref<Eigen::VectorXd> out) {
    // A near-zero direction yields a zero product without evaluating the residual.
    const double v_norm = euclidean_norm(v);
    if (v_norm <= detail::solver_epsilon) {
        out.setZero();
        return true;
    }
    // 2^-26, the square root of the unit roundoff, balances truncation and cancellation.
    const double scale = opts.jfnk_epsilon > 0.0 ? opts.jfnk_epsilon : 1.4901161193847656e-08;
    // The step is scaled so that the perturbation eps*||v|| is about scale*(1 + ||x||), whatever
    // the length of v, and jfnk_min_epsilon sets a floor. Example: ||x|| = 99 and ||v|| = 1 give
    // eps = 1.49e-6. f must be the residual at x.
    const double eps = std::max(scale * (1.0 + euclidean_norm(x)) / v_norm, opts.jfnk_min_epsilon);

    auto& k = work->krylov;
    k.perturbed_point.noalias() = x + eps * v;
    k.perturbed_residual.resize(x.size());
    evaluate(k.perturbed_point, k.perturbed_residual);
    if (!k.perturbed_residual.allFinite()) {
        return false;
    }
    out = (k.perturbed_residual - f) / eps;
    return out.allFinite();
}

template <typename Policy>
std::optional<Eigen::Map<const Eigen::VectorXd>> NewtonRaphsonSolver<Policy>::gmres_back_substitution(int k) {
    auto& ws = work->krylov;
    if (k < 1 || k > ws.hessenberg.cols() || k > ws.coefficients.size()) {
        return std::nullopt;
    }
    // Solves the rotated upper-triangular system from the last row upward. It fails on a k outside
    // the workspace or on a diagonal at or below solver_epsilon.
    for (int i = k - 1; i >= 0; --i) {
        const double diagonal = ws.hessenberg(i, i);
        if (std::abs(diagonal) <= detail::solver_epsilon) {
            return std::nullopt;
        }
        double sum = ws.rotated_rhs[i];
        for (int l = i + 1; l < k; ++l) {
            sum -= ws.hessenberg(i, l) * ws.coefficients[l];
        }
        ws.coefficients[i] = sum / diagonal;
    }
    // The map views ws.coefficients, so it is valid only until the coefficients are next written
    // or resized.
    return Eigen::Map<const Eigen::VectorXd>(ws.coefficients.data(), k);
}

template <typename Policy>
std::pair<double, int> NewtonRaphsonSolver<Policy>::line_search(const Eigen::VectorXd& x, const Eigen::VectorXd& dx,
                                                                const ResidualFunction& evaluate,
                                                                double residual_norm, double damping) {
    auto& w = *work;
    constexpr int max_backtracks = 10;
    // A non-finite trial norm fails the comparison, so a NaN point is never accepted as an
    // improvement.
    auto trial_improves = [&](double alpha) {
        w.trial_point.noalias() = x + alpha * dx;
        w.trial_residual.resize(x.size());
        evaluate(w.trial_point, w.trial_residual);
        w.trial_norm = euclidean_norm(w.trial_residual);
        return w.trial_norm <= residual_norm;
    };
    // Tries the full damping first, then halves while alpha exceeds min_damping, at most 10 times.
    // Example: damping 1 and min_damping 0.01 with every trial failing gives 7 halvings, ending at
    // alpha 0.0078125.
    double alpha = damping;
    int backtracks = 0;
    if (!trial_improves(alpha)) {
        while (alpha > opts.min_damping && backtracks < max_backtracks) {
            alpha /= 2.0;
            ++backtracks;
            if (trial_improves(alpha)) {
                break;
            }
        }
    }
    // The next damping is 1.5 times the last alpha tried, capped at initial_damping (0.01171875 in
    // the example). The trial point and residual from that last try stay in the workspace.
    return {std::min(opts.initial_damping, 1.5 * alpha), backtracks};
}

template <typename Policy>
void NewtonRaphsonSolver<Policy>::anderson_update(const Eigen::VectorXd& x_old, Eigen::VectorXd& x_new) {
    const Eigen::Index depth = opts.anderson_depth;
    if (depth <= 0 || x_new.size() == 0) {
        return;
    }
    auto& a = work->anderson;
    const Eigen::Index n = x_new.size();
    a.step.noalias() = x_new - x_old;

    // The first call, or a change of dimension, only records the step and iterate, since a
    // difference needs two of each.
    if (!a.has_previous || a.previous_step.size() != n) {
        a.previous_step = a.step;
        a.previous_iterate = x_new;
        a.has_previous = true;
        a.count = 0;
        a.next_slot = 0;
        return;
    }

    // A history sized for another dimension is discarded, and the history restarts empty.
    if (a.step_changes.rows() != n) {
        a.step_changes.setZero(n, 0);
        a.iterate_changes.setZero(n, 0);
        a.count = 0;
        a.next_slot = 0;
    }
    Eigen::Index slot = 0;
    if (a.count < depth) {
        // Grows only before the ring first fills, so the columns stay in place; the storage
        // outlives the solve, so later solves reuse it.
        const Eigen::Index capacity = a.step_changes.cols();
        if (a.count == capacity) {
            // Capacity grows 0, 4, 8 and onward, doubling but never beyond depth. With depth 5 it
            // goes 0, 4, 5. New columns are zeroed.
            const Eigen::Index grown = std::min(depth, std::max<Eigen::Index>(4, 2 * capacity));
            a.step_changes.conservativeResize(Eigen::NoChange, grown);
            a.iterate_changes.conservativeResize(Eigen::NoChange, grown);
            a.step_changes.rightCols(grown - capacity).setZero();
            a.iterate_changes.rightCols(grown - capacity).setZero();
        }
        slot = a.count++;
    } else {
        // Once depth columns are filled, the oldest slot is overwritten in turn. With depth 3 the
        // writes go 0, 1, 2, then 0, 1, 2 again.
        slot = a.next_slot;
        a.next_slot = (a.next_slot + 1) % depth;
    }
    // Each column pairs the change in step with the change in iterate between consecutive calls,
    // so the two matrices share column indices.
    a.step_changes.col(slot) = a.step - a.previous_step;
    a.iterate_changes.col(slot) = x_new - a.previous_iterate;
    a.previous_step = a.step;
    a.previous_iterate = x_new;

    // Unfilled columns are zero: the pivoting QR ranks them last and gives them no weight,
    // and a fixed column count keeps the factorization from reallocating as the history
    // fills.
    a.qr.compute(a.step_changes);
    a.coefficients.resize(a.step_changes.cols());
    // Finds coefficients fitting the current step by the step changes through the pivoting QR. The
    // same coefficients are then applied to the iterate changes.
    detail::least_squares_solve(a.qr, a.step, a.scratch, a.coefficients);
    // Non-finite coefficients leave x_new as the plain step; the history is still updated.
    if (a.coefficients.allFinite()) {
        x_new.noalias() -= opts.anderson_beta * (a.iterate_changes * a.coefficients);
    }
}

}  // namespace tarvex::v1
