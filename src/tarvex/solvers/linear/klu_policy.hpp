#pragma once

#include <memory>

#include "tarvex/solvers/linear/linear_solve_result.hpp"
#include "tarvex/solvers/linear/linear_solver_config.hpp"
#include "tarvex/solvers/linear/sparse_matrix.hpp"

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

    // Analyses the pattern, freeing the factorisation; an analysis of exactly this pattern
    // is kept with its factorisation. False when KLU rejects the pattern.
    bool analyze(const SparseMatrix& matrix);
    // Re-analyses when there is no analysis or the matrix's pattern differs from the
    // analysed one; then refactors numerically with the pivot order of the last fresh
    // factorisation. When that refactorisation fails or its pivots went bad (pivot growth
    // far beyond that of the fresh factorisation: a switch from 1e-12 to 1e6 S moves pivots
    // by eighteen orders), the pivot orders of a few earlier fresh factorisations are tried,
    // and only when none suits is the matrix factored afresh. The matrix of the
    // factorisation held, bit for bit, keeps it. False for a singular matrix.
    bool factorize(const SparseMatrix& matrix);
    // What the policy holds of a matrix: nothing of it, the analysis of its pattern only,
    // or the factorisation of exactly this matrix (factorize would keep it).
    enum class Holding { Nothing, Analysis, Factorization };
    Holding holding_for(const SparseMatrix& matrix) const;
    // factorize for a caller that has just asked holding_for about this matrix, with
    // neither changed since: the comparisons already made are not repeated.
    bool factorize(const SparseMatrix& matrix, Holding holding);
    // Solves into x, resized to the right-hand side.
    LinearSolveStatus solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x);
    LinearSolveResult solve(const Eigen::VectorXd& rhs) { return solve_to_result(*this, rhs); }

    bool analyzed() const;
    bool factorized() const;
    // True when the kept analysis was made for exactly this matrix's pattern.
    bool analyzed_for(const SparseMatrix& matrix) const;
    // True when the factorisation held is one of exactly this matrix (pattern and values,
    // bit for bit): factorize would keep it.
    bool holds_factorization_of(const SparseMatrix& matrix) const;
    // Entries the kept analysis predicts for the factors of its pattern: L and U of the
    // diagonal blocks, their diagonal counted once, and the entries off those blocks. 0
    // without an analysis.
    double predicted_factor_entries() const;
    // Symbolic analyses and fresh (pivoting) factorisations since construction; the other
    // factorisations were numeric refactorisations.
    int symbolic_analyses() const;
    int fresh_factorizations() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace tarvex::v1
