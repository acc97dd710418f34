/*
 * Runs a configurable stack of direct and Krylov backends behind an analyze, factorize, solve
 * sequence. analyze fits the requested orders to the matrix (size, smallest diagonal, CG
 * eligibility, KLU fill) and activates the first kind that holds or can make an analysis.
 * factorize tries the active kind, then the fitted order and fallback lists. solve retries a
 * failed solve by refactoring a kept copy of the last matrix with other kinds. A generation
 * counter, the kept copy and the kind that factored it let repeated calls skip work, and each
 * backend call is timed into the telemetry counters.
 */
#include "tarvex/solvers/linear/runtime_linear_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>


namespace tarvex::v1 {

namespace {

bool is_direct(LinearSolverKind kind) {
    return kind == LinearSolverKind::SparseLU || kind == LinearSolverKind::EnhancedSparseLU ||
           kind == LinearSolverKind::KLU;
}

bool is_iterative(LinearSolverKind kind) {
    return kind == LinearSolverKind::GMRES || kind == LinearSolverKind::BiCGSTAB || kind == LinearSolverKind::CG;
}

// Moves the first entry that satisfies pred to the front; the others keep their order.
template <class Pred>
void move_first_to_front(std::vector<LinearSolverKind>& kinds, Pred pred) {
    const auto found = std::find_if(kinds.begin(), kinds.end(), pred);
    if (found != kinds.end()) {
        // Rotating [begin, found + 1) shifts the earlier entries back one place: {KLU,
        // EnhancedSparseLU, GMRES} with is_iterative becomes {GMRES, KLU, EnhancedSparseLU}.
        std::rotate(kinds.begin(), found, found + 1);
    }
}

// Smallest |a_jj| over the stored diagonal entries; +inf when none is stored.
double smallest_stored_diagonal(const SparseMatrix& matrix) {
    double smallest = std::numeric_limits<double>::infinity();
    for (Eigen::Index j = 0; j < matrix.outerSize(); ++j) {
        for (SparseMatrix::InnerIterator it(matrix, j); it; ++it) {
            if (it.row() == it.col()) {
                smallest = std::min(smallest, std::abs(it.value()));
            }
        }
    }
    return smallest;
}

}  // namespace

// Each backend gets its part of the stack configuration; sparse_lu is default constructed.
RuntimeLinearSolver::RuntimeLinearSolver(const LinearSolverStackConfig& config)
    : stack_config(config),
      enhanced_sparse_lu(config.direct_config),
      klu(config.direct_config),
      gmres(config.iterative_config),
      bicgstab(config.iterative_config),
      cg(config.iterative_config) {}

void RuntimeLinearSolver::set_config(const LinearSolverStackConfig& config) {
    // Copies and defers to the move overload, which holds all the reset steps.
    set_config(LinearSolverStackConfig(config));
}

void RuntimeLinearSolver::set_config(LinearSolverStackConfig&& config) {
    stack_config = std::move(config);
    // Kept pivots would tie the factors of this configuration's solves to the matrices
    // factored before it.
    sparse_lu.forget_pivots();
    enhanced_sparse_lu.set_config(stack_config.direct_config);
    klu.set_config(stack_config.direct_config);
    gmres.set_config(stack_config.iterative_config);
    bicgstab.set_config(stack_config.iterative_config);
    cg.set_config(stack_config.iterative_config);
    // Every cached choice and the kept copy are dropped, so the next analyze refits from scratch.
    // Moving the generation on voids any KLU verdict still recorded.
    active.reset();
    last_matrix = SparseMatrix();
    has_last_matrix = false;
    kept_factored_by.reset();
    small_fit.valid = false;
    cg_decided_pattern.clear();
    fitted_order.clear();
    fitted_fallback.clear();
    counters = LinearSolverTelemetry{};
    chain_requested = false;
    chained_solve_start.reset();
    ++generation;
}

// Unlike set_config, this keeps the kept copy, backend analyses, the small-matrix cache and
// telemetry. The cleared fitted lists are refit by resolve_empty_lists or the next analyze, and a
// changed preference makes the small-matrix cache refit.
void RuntimeLinearSolver::reset_selection(bool prefer_iterative) {
    iterative_preferred = prefer_iterative;
    active.reset();
    chain_requested = false;
    chained_solve_start.reset();
    fitted_order.clear();
    fitted_fallback.clear();
}

bool RuntimeLinearSolver::cg_eligible(const SparseMatrix& matrix) const {
    using Preconditioner = IterativeSolverConfig::PreconditionerKind;
    const IterativeSolverConfig& iterative = stack_config.iterative_config;
    // These settings rule CG out before any symmetry work is done.
    if (iterative.enable_scaling ||
        (iterative.preconditioner != Preconditioner::None && iterative.preconditioner != Preconditioner::Jacobi) ||
        matrix.rows() != matrix.cols()) {
        return false;
    }
    // The symmetry and definiteness verdict is cached per sparsity pattern, so a matrix of the
    // same pattern with new values reuses the old verdict.
    if (!cg_decided_pattern.matches(matrix)) {
        // Eigen's approximate comparison asserts on a 0 by 0 matrix, which is symmetric anyway.
        const bool symmetric = matrix.rows() == 0 || matrix.isApprox(SparseMatrix(matrix.transpose()), 1e-12);
        cg_decided_eligible = symmetric && CGPolicy::is_positive_definite(matrix);
        cg_decided_pattern.assign(matrix);
    }
    return cg_decided_eligible;
}

bool RuntimeLinearSolver::klu_fill_stays_linear(const SparseMatrix& matrix) {
    // Analysing here leaves KLU analysed for the pattern, so analyze later finds it through
    // holds_analysis instead of repeating the work.
    if (!klu.analyzed_for(matrix)) {
        const TelemetryClock::Mark start = clock.start();
        const bool analysed = klu.analyze(matrix);
        const double t = clock.seconds_since(start);
        counters.total_analyze_calls += 1;
        counters.total_analyze_time_seconds += t;
        counters.last_analyze_time_seconds = t;
        ++generation;
        if (!analysed) {
            return false;
        }
    }
    // With a bound of 3 and 1000 stored entries, up to 3000 predicted factor entries pass.
    return klu.predicted_factor_entries() <= linear_fill_bound * static_cast<double>(matrix.nonZeros());
}

void RuntimeLinearSolver::resolve_order(const SparseMatrix& matrix, const std::vector<Kind>& requested,
                                        std::vector<Kind>& fitted) {
    fitted.clear();
    const bool wants_cg = std::find(requested.begin(), requested.end(), Kind::CG) != requested.end();
    // An ineligible CG is dropped on every path, with or without auto_select.
    const bool drop_cg = wants_cg && !cg_eligible(matrix);
    const auto keep = [&](Kind kind) { return !(drop_cg && kind == Kind::CG); };

    if (!stack_config.auto_select) {
        std::copy_if(requested.begin(), requested.end(), std::back_inserter(fitted), keep);
        return;
    }
    // An empty request leaves fitted empty; analyze then finds no kind and fails.
    if (requested.empty()) {
        return;
    }
    const bool large = static_cast<int>(matrix.rows()) >= stack_config.size_threshold ||
                       static_cast<int>(matrix.nonZeros()) >= stack_config.nnz_threshold;
    // The iterative preference filters out direct kinds only when the request lists an iterative
    // one; a purely direct request is kept whole.
    const bool only_iterative =
        iterative_preferred && std::any_of(requested.begin(), requested.end(), is_iterative);
    std::copy_if(requested.begin(), requested.end(), std::back_inserter(fitted),
                 [&](Kind kind) { return keep(kind) && (!only_iterative || is_iterative(kind)); });
    // The diagonal scan decides only between large matrices, and only where an iterative kind
    // could be moved: a list of direct kinds alone leads with its first either way.
    const bool diag_ok = large && std::any_of(fitted.begin(), fitted.end(), is_iterative) &&
                         !(smallest_stored_diagonal(matrix) < stack_config.diag_min_threshold);

    // For example, {KLU, EnhancedSparseLU, GMRES, BiCGSTAB} with a 5000-row matrix, size_threshold
    // 1200 and smallest stored diagonal 1e-6 becomes {GMRES, KLU, EnhancedSparseLU, BiCGSTAB}.
    // Under ILUT with KLU's fill test passing, it keeps KLU first. A small matrix, or a stored
    // diagonal below diag_min_threshold, puts a direct kind first.
    if (large && diag_ok) {
        using Preconditioner = IterativeSolverConfig::PreconditionerKind;
        const Preconditioner preconditioner = stack_config.iterative_config.preconditioner;
        const bool incomplete_lu = preconditioner == Preconditioner::ILU0 || preconditioner == Preconditioner::ILUT;
        const bool klu_listed = std::find(fitted.begin(), fitted.end(), Kind::KLU) != fitted.end();
        const bool klu_leads = incomplete_lu && klu_listed && std::any_of(fitted.begin(), fitted.end(), is_iterative) &&
                               klu_fill_stays_linear(matrix);
        if (klu_leads) {
            move_first_to_front(fitted, [](Kind kind) { return kind == Kind::KLU; });
        } else {
            move_first_to_front(fitted, is_iterative);
        }
    } else {
        move_first_to_front(fitted, is_direct);
    }
}

const std::vector<LinearSolverKind>& RuntimeLinearSolver::requested_fallback() const {
    // An empty fallback order makes the primary order serve as the fallback too.
    return stack_config.fallback_order.empty() ? stack_config.order : stack_config.fallback_order;
}

bool RuntimeLinearSolver::fallback_possible() const {
    if (!stack_config.allow_fallback) {
        return false;
    }
    // Two distinct kinds among those requested: whichever is active, there is another.
    std::optional<Kind> seen;
    // Order {KLU} with no fallback order checks {KLU} twice and yields false; {KLU} with fallback
    // {KLU, GMRES} yields true.
    for (const std::vector<Kind>* list : {&stack_config.order, &requested_fallback()}) {
        for (const Kind kind : *list) {
            if (seen && kind != *seen) {
                return true;
            }
            seen = kind;
        }
    }
    return false;
}

void RuntimeLinearSolver::keep_matrix(const SparseMatrix& matrix) {
    // The new copy has not been factored by any kind yet.
    kept_factored_by.reset();
    // The matrix is copied only when another kind could refactor it on a failed solve; otherwise
    // solve never retries.
    has_last_matrix = fallback_possible();
    if (has_last_matrix && &matrix != &last_matrix) {
        last_matrix = matrix;
    }
}

void RuntimeLinearSolver::resolve_empty_lists(const SparseMatrix& matrix) {
    // Refits only the lists that were cleared, against the matrix at hand.
    if (fitted_order.empty()) {
        resolve_order(matrix, stack_config.order, fitted_order);
    }
    if (fitted_fallback.empty()) {
        resolve_order(matrix, requested_fallback(), fitted_fallback);
    }
}

bool RuntimeLinearSolver::analyze_backend(Kind kind, const SparseMatrix& matrix) {
    switch (kind) {
        case Kind::SparseLU: return sparse_lu.analyze(matrix);
        case Kind::EnhancedSparseLU: return enhanced_sparse_lu.analyze(matrix);
        case Kind::KLU: return klu.analyze(matrix);
        case Kind::GMRES: return gmres.analyze(matrix);
        case Kind::BiCGSTAB: return bicgstab.analyze(matrix);
        // CG eligibility is checked again here, so a CG left in a list from an earlier fit cannot
        // run on a matrix that fails the test.
        case Kind::CG: return cg_eligible(matrix) && cg.analyze(matrix);
    }
    return false;
}

bool RuntimeLinearSolver::factorize_backend(Kind kind, const SparseMatrix& matrix, KLUPolicy::Holding holding) {
    switch (kind) {
        case Kind::SparseLU: return sparse_lu.factorize(matrix);
        case Kind::EnhancedSparseLU: return enhanced_sparse_lu.factorize(matrix);
        case Kind::KLU: return klu.factorize(matrix, holding);
        case Kind::GMRES: return gmres.factorize(matrix);
        case Kind::BiCGSTAB: return bicgstab.factorize(matrix);
        case Kind::CG: return cg_eligible(matrix) && cg.factorize(matrix);
    }
    return false;
}

LinearSolveStatus RuntimeLinearSolver::solve_backend(Kind kind, const Eigen::VectorXd& rhs, Eigen::VectorXd& x) {
    switch (kind) {
        case Kind::SparseLU: return sparse_lu.solve(rhs, x);
        case Kind::EnhancedSparseLU: return enhanced_sparse_lu.solve(rhs, x);
        case Kind::KLU: return klu.solve(rhs, x);
        case Kind::GMRES: return gmres.solve(rhs, x);
        case Kind::BiCGSTAB: return bicgstab.solve(rhs, x);
        case Kind::CG: return cg.solve(rhs, x);
    }
    // Reached only for a value outside the enumerators, since every case returns.
    return {"Unknown linear solver"};
}

bool RuntimeLinearSolver::holds_analysis(Kind kind, const SparseMatrix& matrix) const {
    switch (kind) {
        case Kind::SparseLU: return sparse_lu.analyzed_for(matrix);
        case Kind::EnhancedSparseLU: return enhanced_sparse_lu.analyzed_for(matrix);
        case Kind::KLU: return klu.analyzed_for(matrix);
        // Iterative kinds never report a held analysis or factorisation, so analyze and factorize
        // always run them.
        default: return false;
    }
}

bool RuntimeLinearSolver::holds_factorization(Kind kind, const SparseMatrix& matrix) const {
    switch (kind) {
        case Kind::SparseLU: return sparse_lu.holds_factorization_of(matrix);
        case Kind::EnhancedSparseLU: return enhanced_sparse_lu.holds_factorization_of(matrix);
        case Kind::KLU: return klu.holds_factorization_of(matrix);
        default: return false;
    }
}

KLUPolicy::Holding RuntimeLinearSolver::holding(Kind kind, const SparseMatrix& matrix) const {
    using Holding = KLUPolicy::Holding;
    // KLU answers for itself; in analyze any holding other than Nothing counts as an analysis.
    if (kind == Kind::KLU) {
        return klu.holding_for(matrix);
    }
    return holds_factorization(kind, matrix) ? Holding::Factorization : Holding::Nothing;
}

bool RuntimeLinearSolver::timed_factorize(Kind kind, const SparseMatrix& matrix, bool chain,
                                          std::optional<KLUPolicy::Holding> known) {
    chained_solve_start.reset();
    // A holding already known from the caller spares asking the backend again.
    const KLUPolicy::Holding held = known ? *known : holding(kind, matrix);
    // The matrix of the factorisation held costs no numeric work: the call is counted, and
    // timed as the nothing it does.
    if (held == KLUPolicy::Holding::Factorization) {
        counters.total_factorize_calls += 1;
        counters.last_factorize_time_seconds = 0.0;
        return true;
    }
    const TelemetryClock::Mark start = clock.start();
    // Only KLU receives the holding.
    const bool ok = factorize_backend(kind, matrix, held);
    TelemetryClock::Mark end;
    const double t = clock.seconds_since(start, end);
    counters.total_factorize_calls += 1;
    counters.total_factorize_time_seconds += t;
    counters.last_factorize_time_seconds = t;
    // When chained, the next solve is timed from the end of this factorisation, so its time also
    // covers the gap between the two calls.
    if (ok && chain) {
        chained_solve_start = end;
    }
    return ok;
}

LinearSolveStatus RuntimeLinearSolver::timed_solve(Kind kind, const Eigen::VectorXd& rhs, Eigen::VectorXd& x) {
    // The chain start is used once and cleared, so only the first solve after a chained factorize
    // is timed from it.
    const TelemetryClock::Mark start = chained_solve_start ? *chained_solve_start : clock.start();
    chained_solve_start.reset();
    const LinearSolveStatus result = solve_backend(kind, rhs, x);
    const double t = clock.seconds_since(start);
    counters.total_solve_calls += 1;
    counters.total_solve_time_seconds += t;
    counters.last_solve_time_seconds = t;
    counters.last_solver = kind;
    // Cleared first, so a direct solve reports none of the previous Krylov run's iterations, error
    // or preconditioner.
    counters.last_preconditioner.reset();
    counters.last_iterations = 0;
    counters.last_error = 0.0;
    const auto record_run = [&](const auto& backend) {
        counters.last_iterations = backend.last_iterations();
        counters.last_error = backend.last_error();
        counters.last_preconditioner = stack_config.iterative_config.preconditioner;
    };
    switch (kind) {
        case Kind::GMRES: record_run(gmres); break;
        case Kind::BiCGSTAB: record_run(bicgstab); break;
        case Kind::CG: record_run(cg); break;
        default: break;
    }
    // Direct solves add zero here.
    counters.total_iterations += counters.last_iterations;
    return result;
}

// For small matrices resolve_order depends on the matrix only through CG, so a request without CG
// is fitted once per iterative preference and reused, skipping the refit on later analyze calls.
bool RuntimeLinearSolver::fit_from_small_matrix_lists(const SparseMatrix& matrix) {
    const bool large = static_cast<int>(matrix.rows()) >= stack_config.size_threshold ||
                       static_cast<int>(matrix.nonZeros()) >= stack_config.nnz_threshold;
    if (large) {
        return false;
    }
    if (!small_fit.valid || small_fit.iterative_preferred != iterative_preferred) {
        const auto requests_cg = [](const std::vector<Kind>& kinds) {
            return std::find(kinds.begin(), kinds.end(), Kind::CG) != kinds.end();
        };
        if (requests_cg(stack_config.order) || requests_cg(requested_fallback())) {
            return false;
        }
        resolve_order(matrix, stack_config.order, small_fit.order);
        resolve_order(matrix, requested_fallback(), small_fit.fallback);
        small_fit.iterative_preferred = iterative_preferred;
        small_fit.valid = true;
    }
    fitted_order.assign(small_fit.order.begin(), small_fit.order.end());
    fitted_fallback.assign(small_fit.fallback.begin(), small_fit.fallback.end());
    return true;
}

std::optional<KLUPolicy::Holding> RuntimeLinearSolver::take_analysed_verdict(const SparseMatrix& matrix) {
    // Every analyze and factorize moves the generation on, and a reset or a new configuration
    // clears the active kind. A solve in between leaves KLU as it was while KLU stays
    // active: its fallback factors other kinds only.
    if (!std::exchange(analysed_promised, false) || analysed_verdict.matrix != &matrix ||
        analysed_verdict.generation != generation || active != Kind::KLU) {
        return std::nullopt;
    }
    return analysed_verdict.holding;
}

bool RuntimeLinearSolver::analyze(const SparseMatrix& matrix) {
    chained_solve_start.reset();
    analysed_verdict.matrix = nullptr;
    analysed_promised = false;
    // The pending chain and any recorded verdict are dropped before fitting.
    ++generation;
    // Fitting may analyse the pattern with KLU, so what KLU holds is asked after it.
    if (!fit_from_small_matrix_lists(matrix)) {
        resolve_order(matrix, stack_config.order, fitted_order);
        resolve_order(matrix, requested_fallback(), fitted_fallback);
    }
    using Holding = KLUPolicy::Holding;
    // A matrix whose factorisation the kept one was made for is the kept one already.
    std::optional<Holding> kept_holds;
    // Taken before keep_matrix, which clears kept_factored_by.
    const std::optional<Kind> verdict_kind = kept_factored_by;
    if (verdict_kind) {
        kept_holds = holding(*verdict_kind, matrix);
    }
    // Re-analysing values that a kind already factored keeps the copy and its link; any other
    // matrix replaces the copy.
    if (kept_holds != Holding::Factorization) {
        keep_matrix(matrix);
    }
    // The first fitted kind that already holds an analysis of this pattern, or can make one,
    // becomes active; later kinds are not tried.
    active.reset();
    for (const Kind kind : fitted_order) {
        // KLU's verdict on the kept matrix tells its analysis too; neither has changed since
        // (keeping the matrix and the other kinds' analyses leave KLU as it was)
        const bool klu_verdict = kind == Kind::KLU && verdict_kind == Kind::KLU;
        const bool analysed = klu_verdict ? kept_holds != Holding::Nothing : holds_analysis(kind, matrix);
        if (analysed) {
            active = kind;
            if (klu_verdict) {
                // Records KLU's holding together with this matrix and generation.
                analysed_verdict = {&matrix, generation, *kept_holds};
            }
            return true;
        }
        const TelemetryClock::Mark start = clock.start();
        const bool ok = analyze_backend(kind, matrix);
        const double t = clock.seconds_since(start);
        counters.total_analyze_calls += 1;
        counters.total_analyze_time_seconds += t;
        counters.last_analyze_time_seconds = t;
        if (ok) {
            active = kind;
            return true;
        }
    }
    return false;
}

bool RuntimeLinearSolver::factorize(const SparseMatrix& matrix) {
    // The chain request is consumed whether or not factorisation succeeds.
    const bool chain = std::exchange(chain_requested, false);
    // analyze's verdict is on this matrix and the active kind, neither changed since.
    const std::optional<KLUPolicy::Holding> verdict = take_analysed_verdict(matrix);
    std::optional<KLUPolicy::Holding> active_holds = verdict;
    ++generation;
    // The matrix the active kind holds is the one kept already (the same entries, in the
    // same pattern): it is counted as factored, and nothing is copied.
    if (active && kept_factored_by == active) {
        if (!active_holds) {
            active_holds = holding(*active, matrix);
        }
        if (*active_holds == KLUPolicy::Holding::Factorization) {
            chained_solve_start.reset();
            counters.total_factorize_calls += 1;
            counters.last_factorize_time_seconds = 0.0;
            return true;
        }
    }
    // keeping the matrix changes neither it nor a backend: what the active kind holds stands.
    // A verdict taken says analyze kept this very matrix, unchanged since, unless it found
    // the kept one to be it already.
    if (!verdict || *verdict == KLUPolicy::Holding::Factorization) {
        keep_matrix(matrix);
    }
    const auto factored_by = [&](Kind kind) {
        active = kind;
        // The factoring kind is linked only when a copy was kept.
        if (has_last_matrix) {
            kept_factored_by = kind;
        }
        return true;
    };
    // The active kind is tried first, even when it is not first in the fitted order.
    if (active && timed_factorize(*active, matrix, chain, active_holds)) {
        return factored_by(*active);
    }
    resolve_empty_lists(matrix);
    for (const Kind kind : fitted_order) {
        if (timed_factorize(kind, matrix, chain)) {
            return factored_by(kind);
        }
        // Without fallback, only the first fitted kind is tried after the active one fails.
        if (!stack_config.allow_fallback) {
            return false;
        }
    }
    if (!stack_config.allow_fallback) {
        return false;
    }
    // Kinds already tried in the order may be listed again here, and are tried again.
    for (const Kind kind : fitted_fallback) {
        if (timed_factorize(kind, matrix, chain)) {
            return factored_by(kind);
        }
    }
    return false;
}

LinearSolveStatus RuntimeLinearSolver::solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x) {
    if (!active) {
        chained_solve_start.reset();
        return {"No active linear solver"};
    }
    const Kind first_kind = *active;
    const LinearSolveStatus first = timed_solve(first_kind, rhs, x);
    // A failed solve is retried only when fallback is allowed and a copy of the matrix was kept.
    if (first.ok() || !stack_config.allow_fallback || !has_last_matrix) {
        return first;
    }
    // Refactoring uses the kept copy, since solve is not given the matrix.
    resolve_empty_lists(last_matrix);
    for (const std::vector<Kind>* list : {&fitted_order, &fitted_fallback}) {
        for (const Kind kind : *list) {
            // The failed kind is skipped, but a kind listed in both lists can be factored and
            // tried twice.
            if (kind == first_kind || !timed_factorize(kind, last_matrix)) {
                continue;
            }
            const LinearSolveStatus retry = timed_solve(kind, rhs, x);
            if (retry.ok()) {
                // The kind that succeeded becomes active for later solves; kept_factored_by still
                // names the kind linked at factorize time.
                active = kind;
                counters.total_fallbacks += 1;
                return retry;
            }
        }
    }
    // When every retry fails, the first failure is returned and the original kind stays active.
    return first;
}

}  // namespace tarvex::v1
