#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tarvex/solvers/linear/bicgstab_policy.hpp"
#include "tarvex/solvers/linear/cg_policy.hpp"
#include "tarvex/solvers/linear/enhanced_sparse_lu_policy.hpp"
#include "tarvex/solvers/linear/gmres_policy.hpp"
#include "tarvex/solvers/linear/klu_policy.hpp"
#include "tarvex/solvers/linear/linear_solve_result.hpp"
#include "tarvex/solvers/linear/linear_solver_config.hpp"
#include "tarvex/solvers/linear/linear_solver_telemetry.hpp"
#include "tarvex/solvers/linear/sparse_lu_policy.hpp"
#include "tarvex/solvers/linear/sparse_matrix.hpp"
#include "tarvex/solvers/linear/sparsity_pattern.hpp"
#include "tarvex/solvers/telemetry_clock.hpp"

namespace tarvex::v1 {

// The linear-solver policy of the simulator's Newton solver: six backends, kind lists
// fitted to the matrix at hand, the first backend that succeeds, a fallback through the
// other kinds when a solve fails, and telemetry of every backend call.
class RuntimeLinearSolver {
public:
    using Kind = LinearSolverKind;

    explicit RuntimeLinearSolver(const LinearSolverStackConfig& config = LinearSolverStackConfig::defaults());

    // Replaces the configuration, hands its settings to the backends and clears the active
    // kind, the kept matrix, the fitted lists and the telemetry. The direct backends keep
    // their analyses and factorisations.
    void set_config(const LinearSolverStackConfig& config);
    // The same, taking over config's lists instead of copying them: no allocation but a
    // few bytes, for a caller that restores settings while memory has run out.
    void set_config(LinearSolverStackConfig&& config);
    const LinearSolverStackConfig& config() const { return stack_config; }

    // Start of a Newton solve: forget the active kind and the fitted lists.
    void reset_selection(bool prefer_iterative);

    // Fits both lists to the matrix and analyses with the first kind that succeeds. A
    // direct backend that holds the analysis of exactly this pattern keeps it: no analysis
    // runs and none is counted.
    bool analyze(const SparseMatrix& matrix);
    // Factors with the active kind, else with the fitted lists in turn.
    bool factorize(const SparseMatrix& matrix);
    // For a caller that solves right after factoring: when the next factorize times a
    // factorisation that succeeds, the solve that follows it, if it is the next timed call,
    // starts its time where the factorisation's ended, so that one clock read serves both.
    void chain_next_solve() { chain_requested = true; }
    // For a caller whose next call is factorize with the very matrix it last gave to analyze,
    // unchanged since: that factorize takes what analyze found the active backend to hold of
    // the matrix instead of comparing the matrix with it again.
    void factorize_next_as_analysed() { analysed_promised = true; }
    // Solves with the active kind into x; on failure refactors the last matrix with the
    // other kinds and solves with the first that succeeds.
    LinearSolveStatus solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x);
    LinearSolveResult solve(const Eigen::VectorXd& rhs) { return solve_to_result(*this, rhs); }

    const LinearSolverTelemetry& telemetry() const { return counters; }
    // Grows whenever an analysis, a factorisation or a new configuration replaces what the
    // solver holds, so that a caller can tell whether its own factorisation is still there.
    std::uint64_t factorization_generation() const { return generation; }
    std::optional<Kind> active_kind() const { return active; }
    const std::vector<Kind>& resolved_order() const { return fitted_order; }
    const std::vector<Kind>& resolved_fallback() const { return fitted_fallback; }
    bool prefer_iterative() const { return iterative_preferred; }

    // The requested kinds fitted to the matrix (size, stored entries, smallest stored
    // diagonal, CG eligibility), written into fitted; fitted keeps its storage. Where a large
    // matrix would put an iterative kind first and that kind would build an incomplete LU,
    // KLU leads instead when its analysis of the pattern (kept for its factorisations)
    // predicts factors of at most linear_fill_bound times the matrix's entries.
    void resolve_order(const SparseMatrix& matrix, const std::vector<Kind>& requested, std::vector<Kind>& fitted);
    // Scaling off, no or diagonal preconditioning, symmetric and positive definite. The
    // symmetry and Cholesky tests run once per pattern; later matrices of the same pattern
    // get the same answer.
    bool cg_eligible(const SparseMatrix& matrix) const;

    // An iterative kind with an incomplete LU eliminates like a direct factorisation every
    // time the matrix changes, and then still iterates. Circuit matrices, a few devices at
    // each node and nearly block-triangular, keep KLU's factors within 1.1 to 1.4 times
    // their entries, so the direct kind costs no more and solves exactly. A two-dimensional mesh
    // already reaches 4.8 times at 1,200 rows, and its fill grows with its size: there the
    // iterative kind keeps the lead.
    static constexpr double linear_fill_bound = 3.0;

private:
    // KLU's analysis of the pattern predicts factors within linear_fill_bound times its
    // entries; the analysis, when it has to run, is timed and counted as one.
    bool klu_fill_stays_linear(const SparseMatrix& matrix);
    bool analyze_backend(Kind kind, const SparseMatrix& matrix);
    // holding: what the backend was just found to hold of this matrix.
    bool factorize_backend(Kind kind, const SparseMatrix& matrix, KLUPolicy::Holding holding);
    LinearSolveStatus solve_backend(Kind kind, const Eigen::VectorXd& rhs, Eigen::VectorXd& x);
    // A direct backend holding the analysis of exactly this pattern.
    bool holds_analysis(Kind kind, const SparseMatrix& matrix) const;
    // A direct backend holding the factorisation of exactly this matrix.
    bool holds_factorization(Kind kind, const SparseMatrix& matrix) const;
    // What a backend holds of this matrix; only KLU tells an analysis apart from nothing.
    KLUPolicy::Holding holding(Kind kind, const SparseMatrix& matrix) const;

    // chain: a succeeding factorisation hands its end to the next timed solve. known: what
    // the backend was just found to hold of this matrix, with neither changed since.
    bool timed_factorize(Kind kind, const SparseMatrix& matrix, bool chain = false,
                         std::optional<KLUPolicy::Holding> known = std::nullopt);
    LinearSolveStatus timed_solve(Kind kind, const Eigen::VectorXd& rhs, Eigen::VectorXd& x);
    // The solve fallback needs a second kind to try.
    bool fallback_possible() const;
    void keep_matrix(const SparseMatrix& matrix);
    void resolve_empty_lists(const SparseMatrix& matrix);
    const std::vector<Kind>& requested_fallback() const;

    LinearSolverStackConfig stack_config;
    SparseLUPolicy sparse_lu;
    EnhancedSparseLUPolicy enhanced_sparse_lu;
    KLUPolicy klu;
    GMRESPolicy gmres;
    BiCGSTABPolicy bicgstab;
    CGPolicy cg;
    std::optional<Kind> active;
    // An owned copy of the matrix last given to analyze or factorize, kept only when a
    // solve fallback is possible: the fallback refactors it, and the caller's matrix may
    // be gone by then. Copying into the same pattern reuses the storage.
    SparseMatrix last_matrix;
    bool has_last_matrix = false;
    // The kind whose factorisation was made of last_matrix itself: a matrix that kind holds
    // the factorisation of is the one kept, and needs no copy.
    std::optional<Kind> kept_factored_by;
    // The pattern whose CG eligibility was decided, and the decision.
    mutable SparsityPattern cg_decided_pattern;
    mutable bool cg_decided_eligible = false;
    std::vector<Kind> fitted_order;
    std::vector<Kind> fitted_fallback;
    // Both lists as fitted to a matrix below the size thresholds with no CG requested, which
    // depend on nothing but the configuration and the preference: each analysis copies them.
    struct SmallMatrixFit {
        bool valid = false;
        bool iterative_preferred = false;
        std::vector<Kind> order;
        std::vector<Kind> fallback;
    };
    SmallMatrixFit small_fit;
    bool fit_from_small_matrix_lists(const SparseMatrix& matrix);
    LinearSolverTelemetry counters;
    TelemetryClock clock;
    bool chain_requested = false;
    // What the last analyze found KLU, made active, to hold of its matrix (no matrix when
    // it found none), for the next factorize of that matrix when the caller vouches for it.
    struct AnalysedVerdict {
        const SparseMatrix* matrix = nullptr;
        std::uint64_t generation = 0;
        KLUPolicy::Holding holding = KLUPolicy::Holding::Nothing;
    };
    AnalysedVerdict analysed_verdict;
    bool analysed_promised = false;
    // The verdict when the caller vouched for it and it still stands; the promise is spent.
    std::optional<KLUPolicy::Holding> take_analysed_verdict(const SparseMatrix& matrix);
    std::optional<TelemetryClock::Mark> chained_solve_start;
    bool iterative_preferred = false;
    std::uint64_t generation = 0;
};

}  // namespace tarvex::v1
