#include "tarvex/solvers/residual_convergence.hpp"

#include <cmath>
#include <limits>

namespace tarvex::v1 {

bool residual_converged(const Eigen::VectorXd& f, const SparseMatrix& J, const Eigen::VectorXd& x, double tolerance,
                        ResidualNorm norm, Eigen::VectorXd& scratch) {
    const Eigen::Index n = f.size();
    const bool has_terms = n > 0 && J.rows() == n && J.cols() == x.size();
    // Per row: the sum of |J_ij x_j| in the head, the signed sum of J_ij x_j in the tail.
    scratch.setZero(has_terms ? 2 * n : 0);
    if (has_terms) {
        for (Eigen::Index j = 0; j < J.outerSize(); ++j) {
            for (SparseMatrix::InnerIterator it(J, j); it; ++it) {
                const double term = it.value() * x[j];
                scratch[it.row()] += std::abs(term);
                scratch[n + it.row()] += term;
            }
        }
    }
    constexpr double eps = std::numeric_limits<double>::epsilon();
    double largest = 0.0;
    double squares = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double magnitude = std::abs(f[i]);
        if (has_terms) {
            const double terms = scratch[i] + std::abs(scratch[n + i] - f[i]);
            if (magnitude <= residual_roundoff_multiple * eps * terms) {
                continue;
            }
        }
        // written so that a NaN row is kept and fails the test
        if (!(magnitude <= largest)) {
            largest = magnitude;
        }
        squares += magnitude * magnitude;
    }
    const double measured = norm == ResidualNorm::Largest ? largest : std::sqrt(squares);
    return measured < tolerance;
}

}  // namespace tarvex::v1
