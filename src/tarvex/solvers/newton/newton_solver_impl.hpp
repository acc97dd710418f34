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
#include <utility>

#include "tarvex/solvers/euclidean_norm.hpp"
#include "tarvex/solvers/linear/linear_solver_config.hpp"
#include "tarvex/solvers/newton/newton_solve_state.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"
#include "tarvex/solvers/newton/newton_workspace.hpp"
#include "tarvex/solvers/newton/residual_convergence.hpp"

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

// The rows limit_step limits: node rows below `nodes`, branch rows from there below
// `branch_end`, never past a step of `size` entries; none without limiting or node rows.
struct LimitedRows {
    Eigen::Index nodes = 0;
    Eigen::Index branch_end = 0;
};

inline LimitedRows limited_rows(Eigen::Index size, const NewtonOptions& options) {
    if (!options.enable_limiting || options.num_nodes < 1) {
        return {};
    }
    const Eigen::Index nodes = std::min<Eigen::Index>(options.num_nodes, size);
    const Eigen::Index branch_end = std::min<Eigen::Index>(
        static_cast<Eigen::Index>(options.num_nodes) + std::max(options.num_branches, 0), size);
    return {nodes, branch_end};
}

// Clamps node rows to +-max_voltage_step and branch rows to +-max_current_step; true when
// an entry changed.
inline bool limit_step(Eigen::VectorXd& dx, const NewtonOptions& options) {
    const LimitedRows rows = limited_rows(dx.size(), options);
    bool clamped = false;
    double* steps = dx.data();
    auto clamp_rows = [&](Eigen::Index begin, Eigen::Index end, double bound) {
        for (Eigen::Index i = begin; i < end; ++i) {
            if (steps[i] > bound) {
                steps[i] = bound;
                clamped = true;
            } else if (steps[i] < -bound) {
                steps[i] = -bound;
                clamped = true;
            }
        }
    };
    clamp_rows(0, rows.nodes, options.max_voltage_step);
    clamp_rows(rows.nodes, rows.branch_end, options.max_current_step);
    return clamped;
}

// Whether limit_step would clamp an entry of dx.
inline bool step_would_be_limited(const Eigen::VectorXd& dx, const NewtonOptions& options) {
    const LimitedRows rows = limited_rows(dx.size(), options);
    const double* steps = dx.data();
    auto exceeds = [&](Eigen::Index begin, Eigen::Index end, double bound) {
        for (Eigen::Index i = begin; i < end; ++i) {
            if (std::abs(steps[i]) > bound) {
                return true;
            }
        }
        return false;
    };
    return exceeds(0, rows.nodes, options.max_voltage_step) ||
           exceeds(rows.nodes, rows.branch_end, options.max_current_step);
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

inline bool same_point(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    return a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(double)) == 0);
}

// The row of the first entry of v that is not finite; -1 when every entry is.
inline int first_non_finite_row(const Eigen::VectorXd& v) {
    for (Eigen::Index k = 0; k < v.size(); ++k) {
        if (!std::isfinite(v[k])) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

// A residual row that is infinite at a finite point: the terms of its equation overflow.
// NaN alone is no overflow (a square root of a negative, say).
inline void note_residual_overflow(NewtonResult& result, const Eigen::VectorXd& x, const Eigen::VectorXd& f) {
    if (!x.allFinite()) {
        return;
    }
    for (Eigen::Index k = 0; k < f.size(); ++k) {
        if (std::isinf(f[k])) {
            result.overflow = {static_cast<int>(k), true};
            return;
        }
    }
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
        euclidean_norm(x - w.cached_point) <= cache_tolerance * std::max(euclidean_norm(x), 1.0)) {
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
    detail::restart_result(result, x0);
    detail::NewtonSolve s(result, system);
    detail::SolveCallbacks callbacks(*work, system, residual);
    choose_modes(s, static_cast<bool>(residual));
    prepare_workspace(s);

    for (int i = 0; i < opts.max_iterations; ++i) {
        if (!evaluate_start_point(s, i)) {
            return;
        }
        if (s.broyden_mode) {
            update_broyden_matrix(s, i);
        }
        if (!check_residual(s, i) || !solve_direction(s, i)) {
            return;
        }
        globalise_step(s, i);
        if (!accept_iterate(s, i)) {
            return;
        }
        s.previous_norm = s.residual_norm;
    }
    finish_after_last_iteration(s);
}

template <typename Policy>
void NewtonRaphsonSolver<Policy>::choose_modes(detail::NewtonSolve& s, bool has_residual) {
    NewtonResult& result = s.result;
    s.n = s.x.size();
    clear_anderson_history();
    if constexpr (requires(Policy& p) { p.reset_selection(true); }) {
        policy.reset_selection(opts.enable_newton_krylov);
    }

    s.jfnk_mode = opts.enable_newton_krylov && has_residual;
    if (opts.enable_newton_krylov && !has_residual) {
        result.convergence_aid_events.emplace_back("JFNKResidualUnavailable");
    }
    result.anderson_active = opts.enable_anderson;
    result.broyden_active = opts.enable_broyden && !s.jfnk_mode;
    result.newton_krylov_active = s.jfnk_mode;
    s.has_unknowns = s.n > 0;
    s.broyden_mode = result.broyden_active && s.has_unknowns && s.n <= opts.broyden_max_size;

    s.evaluate = [this](const Eigen::VectorXd& point, Eigen::VectorXd& f) { cached_residual(point, f); };
    // The first trial of a line search is the next iterate whenever the search keeps the
    // damping, which it mostly does. Where the iteration will go on, that trial evaluates the
    // whole system, and the next iteration starts from it instead of assembling at the same
    // point again. Only plain evaluations qualify: a cached residual, a Newton-Krylov step
    // or an Anderson-mixed iterate would not start the next iteration from the trial.
    s.trial_may_assemble = !s.jfnk_mode && s.has_unknowns && !opts.enable_anderson &&
                           !(opts.krylov_residual_cache_tolerance > 0.0);
    s.evaluate_trial = [this, &trial = s.trial](const Eigen::VectorXd& point, Eigen::VectorXd& f) {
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
}

template <typename Policy>
void NewtonRaphsonSolver<Policy>::prepare_workspace(detail::NewtonSolve& s) {
    auto& w = *work;
    NewtonResult& result = s.result;
    const Eigen::Index n = s.n;
    w.residual.setZero(n);
    w.step.setZero(n);
    // The last solve's Jacobian is kept when its size fits: the callbacks overwrite it, as
    // they do from one iteration to the next, and an assembly that rewrites the values of a
    // known pattern in place then allocates nothing.
    if (w.jacobian.rows() != n || w.jacobian.cols() != n) {
        w.jacobian.resize(n, n);
    }
    w.next_point.resize(n);
    w.cache_valid = false;

    s.damping = opts.initial_damping;
    s.radius = opts.trust_radius;

    const std::size_t recorded_iterations =
        std::min<std::size_t>(std::max(opts.max_iterations, 0), detail::max_history_records);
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
    if (opts.auto_damping || opts.enable_trust_region || s.jfnk_mode || s.broyden_mode) {
        result.convergence_aid_events.reserve(result.convergence_aid_events.size() + 3 * recorded_iterations);
    }
}

template <typename Policy>
void NewtonRaphsonSolver<Policy>::evaluate_system(detail::NewtonSolve& s) {
    s.system(s.x, work->residual, work->jacobian);
    detail::check_residual_size(work->residual, s.n);
    detail::check_jacobian_size(work->jacobian, s.n);
    s.jacobian_current = true;
    s.jacobian_assembled = true;
    s.jacobian_as_analysed = false;
}

template <typename Policy>
bool NewtonRaphsonSolver<Policy>::analyze_pattern(detail::NewtonSolve& s) {
    if (s.has_unknowns && opts.reuse_jacobian_pattern && !s.pattern_analyzed) {
        if (!policy.analyze(work->jacobian)) {
            return false;
        }
        s.pattern_analyzed = true;
        s.jacobian_as_analysed = true;
    }
    return true;
}

template <typename Policy>
bool NewtonRaphsonSolver<Policy>::evaluate_start_point(detail::NewtonSolve& s, int i) {
    auto& w = *work;
    s.jacobian_current = false;
    if (s.jfnk_mode) {
        cached_residual(s.x, w.residual);
        return true;
    }
    if (s.trial.assembled && detail::same_point(s.x, w.trial_point)) {
        w.jacobian.swap(w.trial_jacobian);
        w.residual.swap(w.trial_residual);
        s.jacobian_as_analysed = false;
        s.residual_norm_known = true;
        s.jacobian_current = true;
        s.jacobian_assembled = true;
    } else {
        evaluate_system(s);
    }
    s.trial.assembled = false;
    if (!analyze_pattern(s)) {
        detail::finish(s.result, SolverStatus::NumericalError, "Jacobian pattern analysis failed", i + 1);
        return false;
    }
    return true;
}

template <typename Policy>
bool NewtonRaphsonSolver<Policy>::check_residual(detail::NewtonSolve& s, int i) {
    NewtonResult& result = s.result;
    const double r = std::exchange(s.residual_norm_known, false) ? work->trial_norm : euclidean_norm(work->residual);
    s.residual_norm = r;
    result.final_residual = r;
    if (opts.track_history && result.history.size() < detail::max_history_records) {
        IterationRecord record;
        record.iteration = i;
        record.residual_norm = r;
        record.damping = s.damping;
        result.history.add_record(record);
    }
    if (!std::isfinite(r)) {
        detail::finish(result, SolverStatus::NumericalError, "Residual is not finite", i + 1);
        detail::note_residual_overflow(result, s.x, work->residual);
        return false;
    }
    if (i >= 4 && r > 1e6 * s.previous_norm) {
        detail::finish(result, SolverStatus::Diverging, "Newton iteration diverging", i + 1);
        return false;
    }
    return true;
}

}  // namespace tarvex::v1

#include "tarvex/solvers/newton/convergence_aids_impl.hpp"
#include "tarvex/solvers/newton/newton_acceptance_impl.hpp"
#include "tarvex/solvers/newton/newton_direction_impl.hpp"
#include "tarvex/solvers/newton/newton_globalisation_impl.hpp"
