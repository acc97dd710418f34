#pragma once

#include <Eigen/Core>

#include "tarvex/solvers/linear/row_ordered_matrix.hpp"
#include "tarvex/solvers/linear/sparse_matrix.hpp"

namespace tarvex::v1 {

// How the residual rows that are not lost in round-off are measured against the tolerance.
enum class ResidualNorm {
    Largest,    // largest magnitude of a row
    Euclidean,  // 2-norm over the rows
};

// Round-off floor of a residual row, in units of machine precision times the size of the
// terms the row sums.
inline constexpr double residual_roundoff_multiple = 64.0;

// Whether the residual f at the point x is converged. A row of f sums terms (conductance
// times voltage, source values) that can be many orders larger than the tolerance: 1 MS
// times 48 V summed to zero leaves about 1e-8 A that no iterate can remove. So a row also
// passes when |f_i| is at most residual_roundoff_multiple * eps * (sum_j |J_ij x_j| +
// |(J x)_i - f_i|), the second part being the row's source terms; the rows that do not pass
// so, measured by `norm`, must be below `tolerance`. Without the Jacobian of the rows (J
// empty or of other dimensions) every row is measured. `scratch` is reused between calls.
bool residual_converged(const Eigen::VectorXd& f, const SparseMatrix& J, const Eigen::VectorXd& x, double tolerance,
                        ResidualNorm norm, Eigen::VectorXd& scratch);

// Whether every row of f at the point x is within its round-off floor, as residual_converged
// measures it: x then solves the system to working precision, and a Newton step from it only
// images that round-off. Without the Jacobian of the rows only an all-zero f is.
bool residual_at_roundoff(const Eigen::VectorXd& f, const SparseMatrix& J, const Eigen::VectorXd& x,
                          Eigen::VectorXd& scratch);

// For a residual affine in the state with Jacobian J, f = J x - rhs, computed together with
// the row terms residual_converged sums, in one pass over J and to the same bits as a
// sparse product; affine_residual_converged then tests f as residual_converged(f, J, x)
// does, from those terms.
void affine_residual(const SparseMatrix& J, const Eigen::VectorXd& x, const Eigen::VectorXd& rhs, Eigen::VectorXd& f,
                     Eigen::VectorXd& scratch);
bool affine_residual_converged(const Eigen::VectorXd& f, const Eigen::VectorXd& scratch, double tolerance,
                               ResidualNorm norm);

// affine_residual and affine_residual_converged in one pass over the rows of J (J regrouped
// by rows; a row is read twice only where its round-off floor decides), to the same bits,
// keeping of f only what a step reports. x and rhs of other
// sizes than J's give no residual: not finite.
struct AffineResidualCheck {
    bool finite = true;      // every row of f
    bool converged = false;  // as affine_residual_converged
    double largest = 0.0;    // the largest |f_i| when finite
};
AffineResidualCheck check_affine_residual(const RowOrderedMatrix& J, const Eigen::VectorXd& x,
                                          const Eigen::VectorXd& rhs, double tolerance, ResidualNorm norm);
// The same check, leaving J x in row_sums, each row summed as the check sums it (empty when
// there is no residual), for a caller that needs the product too.
AffineResidualCheck check_affine_residual(const RowOrderedMatrix& J, const Eigen::VectorXd& x,
                                          const Eigen::VectorXd& rhs, double tolerance, ResidualNorm norm,
                                          Eigen::VectorXd& row_sums);

}  // namespace tarvex::v1
