#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "tarvex/solvers/linear/linear_solve_result.hpp"
#include "tarvex/solvers/linear/linear_solver_config.hpp"
#include "tarvex/solvers/linear/sparse_matrix.hpp"

namespace tarvex::v1 {

// The shape shared by the Krylov backends: optional row scaling, one solver object per
// preconditioner (so switching the preconditioner needs no reconstruction) and the
// figures of the last run. Method names the Eigen solver and the backend's messages; the
// members are defined in krylov_policy_impl.hpp and instantiated once per method.
template <class Method>
class KrylovPolicy {
public:
    explicit KrylovPolicy(const IterativeSolverConfig& config = {});
    ~KrylovPolicy();
    KrylovPolicy(KrylovPolicy&&) noexcept;
    KrylovPolicy& operator=(KrylovPolicy&&) noexcept;

    // Applies the limits and preconditioner settings to every solver; not ready after.
    void set_config(const IterativeSolverConfig& config);
    const IterativeSolverConfig& config() const;

    // Scaling, then the preconditioner on the scaled copy (or on the matrix). Factorize
    // does the same work.
    bool analyze(const SparseMatrix& matrix);
    bool factorize(const SparseMatrix& matrix);

    // Row scales 1 / (largest magnitude of the row), 1 where that is not above the floor.
    void prepare_scaling(const SparseMatrix& matrix);
    // Copies the matrix into the backend and sets up the configured preconditioner on
    // the copy; the result becomes the ready flag. An incomplete LU keeps its ordering of
    // the unknowns while the pattern holds and factors only the numbers again.
    bool compute_preconditioner(const SparseMatrix& matrix);
    // Solves into x.
    LinearSolveStatus solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x);
    LinearSolveResult solve(const Eigen::VectorXd& rhs) { return solve_to_result(*this, rhs); }
    // One Krylov run from a zero start on the (scaled) system; BiCGSTAB, when that run broke
    // down or fell short, runs again from up to three other starts. Empty when the backend
    // is not ready, or no run reached the tolerance.
    std::optional<Eigen::VectorXd> solve_with_preconditioner(const Eigen::VectorXd& rhs);

    bool ready() const;
    bool scaled() const;
    const std::vector<double>& row_scales() const;
    int last_iterations() const;
    double last_error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace tarvex::v1
