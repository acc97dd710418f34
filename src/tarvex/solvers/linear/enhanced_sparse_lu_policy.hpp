#pragma once

#include <cstdint>

#include "tarvex/solvers/linear/linear_solve_result.hpp"
#include "tarvex/solvers/linear/linear_solver_config.hpp"
#include "tarvex/solvers/linear/sparse_lu_policy.hpp"
#include "tarvex/solvers/linear/sparse_matrix.hpp"

namespace tarvex::v1 {

// Sparse LU that keeps its symbolic analysis while the sparsity pattern stays the same,
// so a Newton iteration on an unchanged Jacobian pattern costs only a numeric
// factorisation.
class EnhancedSparseLUPolicy {
public:
    explicit EnhancedSparseLUPolicy(const LinearSolverConfig& config = {});

    // Replaces the settings; the analysis and factorisation are kept.
    void set_config(const LinearSolverConfig& config);
    const LinearSolverConfig& config() const { return settings; }

    // Analyses the pattern unless pattern-change detection finds it unchanged.
    bool analyze(const SparseMatrix& matrix);
    // Re-analyses when there is no analysis, when the pattern changed, or when
    // neither reuse nor detection is enabled; then factors numerically.
    bool factorize(const SparseMatrix& matrix);
    LinearSolveStatus solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x) { return lu.solve(rhs, x); }
    LinearSolveResult solve(const Eigen::VectorXd& rhs) { return lu.solve(rhs); }
    // True when the kept analysis was made for exactly this matrix's pattern.
    bool analyzed_for(const SparseMatrix& matrix) const;
    // True when factorize would keep the factorisation held: one of exactly this matrix, and
    // no analysis asked for before every factorisation.
    bool holds_factorization_of(const SparseMatrix& matrix) const;

    bool analyzed() const { return lu.analyzed; }
    bool factorized() const { return lu.factorized; }
    bool singular() const { return lu.singular; }
    // Symbolic analyses run since construction.
    int symbolic_analyses() const { return analyses; }
    std::uint64_t stored_signature() const { return signature; }

    // A cheap hash of the pattern (sizes, column starts and about 100 sampled row
    // indices): different signatures prove different patterns, equal ones prove nothing.
    static std::uint64_t pattern_signature(const SparseMatrix& matrix);

private:
    void analyze_pattern(const SparseMatrix& matrix);

    LinearSolverConfig settings;
    SparseLUPolicy lu;
    std::uint64_t signature = 0;
    int analyses = 0;
};

}  // namespace tarvex::v1
