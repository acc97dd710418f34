#pragma once

#include <memory>

#include "tarvex/solvers/linear_solve_result.hpp"
#include "tarvex/solvers/linear_solver_config.hpp"
#include "tarvex/solvers/sparse_matrix.hpp"

namespace tarvex::v1 {

// SuiteSparse KLU (32-bit interface): BTF pre-ordering and AMD suit the nearly
// block-triangular matrices of circuits, and a numeric refactorisation reuses the pivot
// order of the last factorisation.
class KLUPolicy {
public:
    explicit KLUPolicy(const LinearSolverConfig& config = {});
    ~KLUPolicy();
    KLUPolicy(KLUPolicy&&) noexcept;
    KLUPolicy& operator=(KLUPolicy&&) noexcept;

    void set_config(const LinearSolverConfig& config);
    const LinearSolverConfig& config() const;

    // Frees the factorisation and analyses the pattern; false when KLU rejects it.
    bool analyze(const SparseMatrix& matrix);
    // Re-analyses when there is no analysis or the matrix's pattern differs from the
    // analysed one; then refactors numerically, or factors afresh when there is nothing
    // to refactor or the refactorisation fails. False for a singular matrix.
    bool factorize(const SparseMatrix& matrix);
    LinearSolveResult solve(const Eigen::VectorXd& rhs);

    bool analyzed() const;
    bool factorized() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace tarvex::v1
