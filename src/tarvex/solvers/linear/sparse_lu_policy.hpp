#pragma once

#include <memory>

#include "tarvex/solvers/linear/linear_solve_result.hpp"
#include "tarvex/solvers/linear/sparse_matrix.hpp"

namespace tarvex::v1 {

// Plain sparse LU with COLAMD column ordering: the SparseLU kind of the runtime linear
// solver and the linear-solver policy of the Newton solver used for one-shot DC solves.
class SparseLUPolicy {
public:
    SparseLUPolicy();
    ~SparseLUPolicy();
    SparseLUPolicy(SparseLUPolicy&&) noexcept;
    SparseLUPolicy& operator=(SparseLUPolicy&&) noexcept;

    // Symbolic analysis of the pattern, kept while later matrices have the same pattern
    // (an analysis depends on the pattern alone); always succeeds.
    bool analyze(const SparseMatrix& matrix);
    // Symbolic analysis even of the pattern analysed already.
    void reanalyze(const SparseMatrix& matrix);
    // Analyses first when no analysis exists or when the matrix's pattern differs from the
    // analysed one (an analysis of another pattern would factor misplaced values); false
    // when the matrix is singular. The matrix of the factorisation held, bit for bit, keeps
    // it. Another matrix of its pattern is factored with its pivots while each is still the
    // largest candidate of its column, as partial pivoting would pick it, and afresh
    // otherwise.
    bool factorize(const SparseMatrix& matrix);
    // The next factorisation chooses its pivots afresh, as the first of a pattern does: a
    // run that starts here factors as one on a new policy would.
    void forget_pivots();
    // Solves into x, resized to the right-hand side.
    LinearSolveStatus solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x);
    LinearSolveResult solve(const Eigen::VectorXd& rhs) { return solve_to_result(*this, rhs); }

    // True when an analysis exists and was made for exactly this matrix's pattern.
    bool analyzed_for(const SparseMatrix& matrix) const;
    // True when the factorisation held is one of exactly this matrix (pattern and values,
    // bit for bit): factorize would keep it.
    bool holds_factorization_of(const SparseMatrix& matrix) const;
    // Symbolic analyses run since construction.
    int symbolic_analyses() const { return analyses; }

    bool analyzed = false;
    bool factorized = false;
    bool singular = false;

private:
    int analyses = 0;
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace tarvex::v1
