#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "tarvex/solvers/linear_solver_config.hpp"
#include "tarvex/solvers/newton_solver.hpp"
#include "tarvex/solvers/newton_workspace.hpp"
#include "tarvex/solvers/residual_convergence.hpp"

namespace tarvex::v1 {

namespace detail {

// The runtime stack is built from a stack configuration; plain policies need none.
template <typename Policy>
Policy make_linear_solver() {
    if constexpr (std::is_constructible_v<Policy, const LinearSolverStackConfig&>) {
        return Policy(LinearSolverStackConfig::defaults());
    } else {
        return Policy();
    }
}

inline void check_residual_size(const Eigen::VectorXd& f, Eigen::Index unknowns) {
    if (f.size() != unknowns) {
        throw std::invalid_argument("Residual size does not match the number of unknowns");
    }
}

inline void check_jacobian_size(const SparseMatrix& jacobian, Eigen::Index unknowns) {
    if (jacobian.rows() != unknowns || jacobian.cols() != unknowns) {
        throw std::invalid_argument("Jacobian size does not match the number of unknowns");
    }
}

// Clamps node rows to +-max_voltage_step and branch rows to +-max_current_step; true when
// an entry changed.
inline bool limit_step(Eigen::VectorXd& dx, const NewtonOptions& options) {
    if (!options.enable_limiting || options.num_nodes < 1) {
        return false;
    }
    bool clamped = false;
    auto clamp_rows = [&](Eigen::Index begin, Eigen::Index end, double bound) {
        for (Eigen::Index i = begin; i < end; ++i) {
            if (dx[i] > bound) {
                dx[i] = bound;
                clamped = true;
            } else if (dx[i] < -bound) {
                dx[i] = -bound;
                clamped = true;
            }
        }
    };
    const Eigen::Index nodes = std::min<Eigen::Index>(options.num_nodes, dx.size());
    const Eigen::Index branch_end = std::min<Eigen::Index>(
        static_cast<Eigen::Index>(options.num_nodes) + std::max(options.num_branches, 0), dx.size());
    clamp_rows(0, nodes, options.max_voltage_step);
    clamp_rows(nodes, branch_end, options.max_current_step);
    return clamped;
}

// A result as a fresh solve from x0 starts it, keeping the storage of its vectors and
// strings so that a reused result takes no allocation.
// x0 may be the result's own solution.
inline void restart_result(NewtonResult& result, const Eigen::VectorXd& x0) {
    reset_keeping_storage(result);
    if (&x0 != &result.solution) {
        result.solution = x0;
    }
}

// Whether the line search's next trial evaluates the whole system, and whether the last
// trial did (its point, residual and Jacobian are then in the workspace).
struct TrialAssembly {
    bool assemble = false;
    bool assembled = false;
};

inline bool same_point(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    return a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(double)) == 0);
}

// Clears the solve's callback pointers however the solve ends, so none outlives it.
struct SolveCallbacks {
    SolveCallbacks(NewtonWorkspace& work, const NewtonSystemFunction& system, const NewtonResidualFunction& residual)
        : work(work) {
        work.system = &system;
        work.residual_callback = &residual;
    }
    ~SolveCallbacks() {
        work.system = nullptr;
        work.residual_callback = nullptr;
    }
    SolveCallbacks(const SolveCallbacks&) = delete;
    SolveCallbacks& operator=(const SolveCallbacks&) = delete;
    NewtonWorkspace& work;
};

}  // namespace detail

template <typename Policy>
NewtonRaphsonSolver<Policy>::NewtonRaphsonSolver(const NewtonOptions& options)
    : opts(options),
      policy(detail::make_linear_solver<Policy>()),
      checker(options.tolerances),
      work(std::make_unique<detail::NewtonWorkspace>()) {}

template <typename Policy>
NewtonRaphsonSolver<Policy>::~NewtonRaphsonSolver() = default;

template <typename Policy>
NewtonRaphsonSolver<Policy>::NewtonRaphsonSolver(NewtonRaphsonSolver&&) noexcept = default;

template <typename Policy>
NewtonRaphsonSolver<Policy>& NewtonRaphsonSolver<Policy>::operator=(NewtonRaphsonSolver&&) noexcept = default;

template <typename Policy>
void NewtonRaphsonSolver<Policy>::set_options(const NewtonOptions& options) {
    opts = options;
    checker.tolerances = options.tolerances;
}

template <typename Policy>
void NewtonRaphsonSolver<Policy>::cached_residual(const Eigen::VectorXd& x, Eigen::VectorXd& f) {
    auto& w = *work;
    const double cache_tolerance = opts.krylov_residual_cache_tolerance;
    const bool caching = cache_tolerance > 0.0;
    if (caching && w.cache_valid && x.size() == w.cached_point.size() &&
        (x - w.cached_point).norm() <= cache_tolerance * std::max(x.norm(), 1.0)) {
        f = w.cached_residual;
        return;
    }
    f.resize(x.size());
    if (*w.residual_callback) {
        (*w.residual_callback)(x, f);
    } else {
        w.discarded_jacobian.setZero();
        (*w.system)(x, f, w.discarded_jacobian);
    }
    detail::check_residual_size(f, x.size());
    if (caching) {
        w.cached_point = x;
        w.cached_residual = f;
        w.cache_valid = true;
    }
}

template <typename Policy>
std::string NewtonRaphsonSolver<Policy>::solve_linear(const Eigen::VectorXd& rhs, Eigen::VectorXd& dx) {
    // A policy that solves into caller storage lets every iteration reuse dx.
    if constexpr (requires(Policy& p, const Eigen::VectorXd& b, Eigen::VectorXd& x) {
                      { p.solve(b, x) } -> std::same_as<LinearSolveStatus>;
                  }) {
        return std::string(policy.solve(rhs, dx).error);
    } else {
        LinearSolveResult solved = policy.solve(rhs);
        if (!solved.solution) {
            return solved.error.empty() ? std::string("Linear solve failed") : std::move(solved.error);
        }
        dx = std::move(*solved.solution);
        return {};
    }
}

template <typename Policy>
void NewtonRaphsonSolver<Policy>::clear_anderson_history() {
    auto& history = work->anderson;
    history.count = 0;
    history.next_slot = 0;
    history.has_previous = false;
    history.step_changes.setZero();
    history.iterate_changes.setZero();
}

template <typename Policy>
NewtonResult NewtonRaphsonSolver<Policy>::solve(const Eigen::VectorXd& x0, SystemFunction system,
                                                ResidualFunction residual) {
    NewtonResult result;
    solve_into(result, x0, std::move(system), std::move(residual));
    return result;
}

template <typename Policy>
void NewtonRaphsonSolver<Policy>::solve_into(NewtonResult& result, const Eigen::VectorXd& x0, SystemFunction system,
                                             ResidualFunction residual) {
    auto& w = *work;
    const Eigen::Index n = x0.size();
    const auto& tolerances = checker.tolerances;

    detail::restart_result(result, x0);
    Eigen::VectorXd& x = result.solution;

    clear_anderson_history();
    if constexpr (requires(Policy& p) { p.reset_selection(true); }) {
        policy.reset_selection(opts.enable_newton_krylov);
    }

    const bool jfnk_mode = opts.enable_newton_krylov && static_cast<bool>(residual);
    if (opts.enable_newton_krylov && !residual) {
        result.convergence_aid_events.emplace_back("JFNKResidualUnavailable");
    }
    result.anderson_active = opts.enable_anderson;
    result.broyden_active = opts.enable_broyden && !jfnk_mode;
    result.newton_krylov_active = jfnk_mode;
    // A system without unknowns has no step to solve for: no backend and no dense
    // factorization sees its 0 by 0 Jacobian.
    const bool has_unknowns = n > 0;
    const bool broyden_mode = result.broyden_active && has_unknowns && n <= opts.broyden_max_size;

    detail::SolveCallbacks callbacks(w, system, residual);
    const ResidualFunction evaluate = [this](const Eigen::VectorXd& point, Eigen::VectorXd& f) {
        cached_residual(point, f);
    };
    // The first trial of a line search is the next iterate whenever the search keeps the
    // damping, which it mostly does. Where the iteration will go on, that trial evaluates the
    // whole system, and the next iteration starts from it instead of assembling at the same
    // point again. Only plain evaluations qualify: a cached residual, a Newton-Krylov step
    // or an Anderson-mixed iterate would not start the next iteration from the trial.
    const bool trial_may_assemble = !jfnk_mode && has_unknowns && !opts.enable_anderson &&
                                    !(opts.krylov_residual_cache_tolerance > 0.0);
    detail::TrialAssembly trial;
    const ResidualFunction evaluate_trial = [this, &trial](const Eigen::VectorXd& point, Eigen::VectorXd& f) {
        trial.assembled = trial.assemble;
        if (trial.assemble) {
            trial.assemble = false;
            (*work->system)(point, f, work->trial_jacobian);
            detail::check_residual_size(f, point.size());
            detail::check_jacobian_size(work->trial_jacobian, point.size());
            return;
        }
        cached_residual(point, f);
    };

    Eigen::VectorXd& f = w.residual;
    Eigen::VectorXd& dx = w.step;
    SparseMatrix& jacobian = w.jacobian;
    f.setZero(n);
    dx.setZero(n);
    // The last solve's Jacobian is kept when its size fits: the callbacks overwrite it, as
    // they do from one iteration to the next, and an assembly that rewrites the values of a
    // known pattern in place then allocates nothing.
    if (jacobian.rows() != n || jacobian.cols() != n) {
        jacobian.resize(n, n);
    }
    w.next_point.resize(n);
    w.cache_valid = false;

    double damping = opts.initial_damping;
    double radius = opts.trust_radius;
    double previous_norm = std::numeric_limits<double>::max();
    bool pattern_analyzed = false;

    constexpr std::size_t max_history_records = 100;
    const std::size_t recorded_iterations =
        std::min<std::size_t>(std::max(opts.max_iterations, 0), max_history_records);
    if (opts.track_history) {
        result.history.reserve(recorded_iterations);
    }
    // Rebuilt every iteration; sized here so that the first iteration does not grow it.
    if (opts.check_per_variable && (opts.num_nodes >= 1 || opts.num_branches >= 1)) {
        const Eigen::Index tested =
            static_cast<Eigen::Index>(std::max(opts.num_nodes, 0)) + std::max(opts.num_branches, 0);
        result.variable_convergence.reserve(static_cast<std::size_t>(std::min(tested, n)));
    }
    // Up to three aid events an iteration (a Krylov or Broyden fallback, a trust-region clamp,
    // a line-search backtrack); reserved here so that iterations do not grow the list.
    if (opts.auto_damping || opts.enable_trust_region || jfnk_mode || broyden_mode) {
        result.convergence_aid_events.reserve(result.convergence_aid_events.size() + 3 * recorded_iterations);
    }

    // Assigned, not moved in: a reused result keeps its message storage.
    auto finish = [&](SolverStatus status, std::string_view message, int iterations) {
        result.status = status;
        result.error_message.assign(message);
        result.iterations = iterations;
        result.history.set_final_status(status);
    };
    // The residual test sizes each row's terms from J: the one of this iteration's start
    // point in the loop, the last one of this solve at the end. Newton-Krylov iterations
    // leave J unassembled, and the test then has no terms to size.
    const SparseMatrix& no_terms = w.empty_matrix;
    bool jacobian_current = false;
    bool jacobian_assembled = false;
    auto evaluate_system = [&] {
        system(x, f, jacobian);
        detail::check_residual_size(f, n);
        detail::check_jacobian_size(jacobian, n);
        jacobian_current = true;
        jacobian_assembled = true;
    };
    // Analyses the pattern once per solve; false when the policy cannot.
    auto analyze_pattern = [&] {
        if (has_unknowns && opts.reuse_jacobian_pattern && !pattern_analyzed) {
            if (!policy.analyze(jacobian)) {
                return false;
            }
            pattern_analyzed = true;
        }
        return true;
    };

    for (int i = 0; i < opts.max_iterations; ++i) {
        jacobian_current = false;
        if (jfnk_mode) {
            cached_residual(x, f);
        } else {
            if (trial.assembled && detail::same_point(x, w.trial_point)) {
                jacobian.swap(w.trial_jacobian);
                f.swap(w.trial_residual);
                jacobian_current = true;
                jacobian_assembled = true;
            } else {
                evaluate_system();
            }
            trial.assembled = false;
            if (!analyze_pattern()) {
                finish(SolverStatus::NumericalError, "Jacobian pattern analysis failed", i + 1);
                return;
            }
        }

        if (broyden_mode) {
            auto& b = w.broyden;
            if (i == 0) {
                b.matrix = jacobian;
            } else {
                b.secant_step.noalias() = x - b.previous_point;
                const double step_squared = b.secant_step.squaredNorm();
                if (step_squared > detail::solver_epsilon) {
                    b.secant_change.noalias() = f - b.previous_residual;
                    b.secant_change.noalias() -= b.matrix * b.secant_step;
                    b.secant_change /= step_squared;
                    b.matrix.noalias() += b.secant_change * b.secant_step.transpose();
                }
            }
        }

        const double r = f.norm();
        result.final_residual = r;
        if (opts.track_history && result.history.size() < max_history_records) {
            IterationRecord record;
            record.iteration = i;
            record.residual_norm = r;
            record.damping = damping;
            result.history.add_record(record);
        }
        if (!std::isfinite(r)) {
            finish(SolverStatus::NumericalError, "Residual is not finite", i + 1);
            return;
        }
        if (i >= 4 && r > 1e6 * previous_norm) {
            finish(SolverStatus::Diverging, "Newton iteration diverging", i + 1);
            return;
        }

        bool direct_step = true;
        if (jfnk_mode) {
            const JfnkResult krylov = jfnk_step(x, f, evaluate, dx);
            result.krylov_iterations += krylov.iterations;
            result.krylov_restarts += krylov.restarts;
            result.krylov_residual = krylov.residual;
            if (krylov.success) {
                direct_step = false;
            } else {
                result.convergence_aid_events.emplace_back("JFNKFailure");
                evaluate_system();
                if (!analyze_pattern()) {
                    finish(SolverStatus::NumericalError, "Jacobian pattern analysis failed", i + 1);
                    return;
                }
            }
        } else if (broyden_mode) {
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
        if (direct_step && has_unknowns) {
            if (!policy.factorize(jacobian)) {
                finish(SolverStatus::SingularMatrix, "Jacobian is singular", i + 1);
                return;
            }
            w.rhs.noalias() = -f;
            if (std::string error = solve_linear(w.rhs, dx); !error.empty()) {
                finish(SolverStatus::NumericalError, error, i + 1);
                return;
            }
            if (dx.size() != n) {
                throw std::logic_error("Linear solver returned a solution of the wrong size");
            }
        }
        // A NaN step would pass the weighted test (NaN ratios do not raise it) and end as a
        // success with NaN in the solution.
        if (!dx.allFinite()) {
            finish(SolverStatus::NumericalError, "Newton step is not finite", i + 1);
            return;
        }

        const bool clamped = detail::limit_step(dx, opts);

        if (opts.enable_trust_region) {
            const double length = dx.norm();
            if (length > radius && length > detail::solver_epsilon) {
                dx *= radius / length;
                ++result.trust_region_clamps;
                result.convergence_aid_events.emplace_back("TrustRegion");
            }
        }

        // The convergence test of this iteration, for the damped iterate x_new from the start
        // point; f and J belong to the start point.
        const auto converges = [&](const Eigen::VectorXd& x_new, const Eigen::VectorXd& start_point) {
            const SparseMatrix& row_terms = jacobian_current ? jacobian : no_terms;
            if (opts.num_nodes < 1 && opts.num_branches < 1) {
                return residual_converged(f, row_terms, start_point, tolerances.residual_tol, ResidualNorm::Euclidean,
                                          w.convergence_scratch);
            }
            const double weighted = checker.weighted_error(x_new, dx, opts.num_nodes, opts.num_branches);
            result.final_weighted_error = weighted;
            if (opts.check_per_variable) {
                checker.check_variables_into(x_new, dx, opts.num_nodes, opts.num_branches,
                                             result.variable_convergence);
            }
            return weighted <= 1.0 && residual_converged(f, row_terms, start_point, tolerances.residual_tol,
                                                         ResidualNorm::Largest, w.convergence_scratch);
        };
        // Set when next_point already holds x_new and `converged` its test.
        bool tested = false;
        bool converged = false;

        // Backtracking needs a descent direction of the residual norm; a step clamped row
        // by row is none (near a diode or switch edge no fraction of it need lower the
        // norm), and the limit already bounds how far it moves.
        if (opts.auto_damping && !clamped) {
            trial.assemble = false;
            if (trial_may_assemble && i + 1 < opts.max_iterations &&
                std::min(opts.initial_damping, 1.5 * damping) == damping) {
                // The iterate the search gives when it keeps the damping, tested now to know
                // whether an iteration follows it.
                w.next_point.noalias() = x + damping * dx;
                converged = converges(w.next_point, x);
                tested = true;
                trial.assemble = !converged;
            }
            const auto [new_damping, backtracks] = line_search(x, dx, evaluate_trial, r, damping);
            trial.assemble = false;
            if (new_damping != damping) {
                tested = false;
            }
            damping = new_damping;
            if (backtracks >= 1) {
                result.line_search_backtracks += backtracks;
                result.convergence_aid_events.emplace_back("LineSearch");
                if (opts.enable_trust_region) {
                    radius = std::max(radius * opts.trust_shrink, opts.trust_min);
                }
            } else if (opts.enable_trust_region) {
                radius = std::min(radius * opts.trust_expand, opts.trust_max);
                ++result.trust_radius_expansions;
            }
        }

        if (!tested) {
            w.next_point.noalias() = x + damping * dx;
        }
        if (opts.enable_anderson) {
            anderson_update(x, w.next_point);
        }
        if (!w.next_point.allFinite()) {
            finish(SolverStatus::NumericalError, "Newton step is not finite", i + 1);
            return;
        }
        if (broyden_mode) {
            w.broyden.previous_point = x;
            w.broyden.previous_residual = f;
        }
        x.swap(w.next_point);

        // The start point of this iteration is now in next_point.
        if (!tested) {
            converged = converges(x, w.next_point);
        }
        if (converged) {
            finish(SolverStatus::Success, {}, i + 1);
            return;
        }

        // A clamped step shrinks the residual slowly by design; it is not a stall.
        if (opts.enable_stall_detection && opts.track_history && !clamped && opts.stall_window >= 1 &&
            result.history.is_stalling(static_cast<std::size_t>(opts.stall_window), opts.stall_threshold)) {
            finish(SolverStatus::ConvergenceStall, "Convergence stalled", i + 1);
            return;
        }
        previous_norm = r;
    }

    cached_residual(x, f);
    const double final_norm = f.norm();
    result.final_residual = final_norm;
    const int iterations_run = std::max(opts.max_iterations, 0);
    // The last J assembled is near enough to the solution to size its rows' terms.
    if (!std::isfinite(final_norm)) {
        finish(SolverStatus::NumericalError, "Residual is not finite", iterations_run);
    } else if (residual_converged(f, jacobian_assembled ? jacobian : no_terms, x, tolerances.residual_tol,
                                  ResidualNorm::Euclidean, w.convergence_scratch)) {
        finish(SolverStatus::Success, {}, iterations_run);
    } else {
        finish(SolverStatus::MaxIterationsReached, "Max iterations reached", iterations_run);
    }
    return;
}

}  // namespace tarvex::v1

#include "tarvex/solvers/convergence_aids_impl.hpp"
