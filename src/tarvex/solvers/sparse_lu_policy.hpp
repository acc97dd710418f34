#pragma once

#include <memory>

#include "tarvex/solvers/linear_solve_result.hpp"
#include "tarvex/solvers/sparse_matrix.hpp"

namespace tarvex::v1 {

// Plain sparse LU with COLAMD column ordering: the SparseLU kind of the runtime linear
// solver and the linear-solver policy of the Newton solver used for one-shot DC solves.
class SparseLUPolicy {
public:
    SparseLUPolicy();
    ~SparseLUPolicy();
    SparseLUPolicy(SparseLUPolicy&&) noexcept;
    SparseLUPolicy& operator=(SparseLUPolicy&&) noexcept;

    // Symbolic analysis of the pattern; always succeeds.
    bool analyze(const SparseMatrix& matrix);
    // Analyses first when no analysis exists or when the matrix's pattern differs from the
    // analysed one (an analysis of another pattern would factor misplaced values); false
    // when the matrix is singular.
    bool factorize(const SparseMatrix& matrix);
    LinearSolveResult solve(const Eigen::VectorXd& rhs);

    // True when an analysis exists and was made for exactly this matrix's pattern.
    bool analyzed_for(const SparseMatrix& matrix) const;

    bool analyzed = false;
    bool factorized = false;
    bool singular = false;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace tarvex::v1
