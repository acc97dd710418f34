#pragma once

#include <Eigen/Core>
#include <Eigen/QR>

#include "tarvex/solvers/newton/newton_solver.hpp"
#include "tarvex/solvers/linear/sparse_matrix.hpp"

namespace tarvex::v1::detail {

// Smallest magnitude the solvers divide by.
inline constexpr double solver_epsilon = 2.220446049250313e-16;

// Least-squares solution of A z = rhs from a computed column-pivoting QR of A, written into
// z (sized to A's columns). The reflectors are applied by hand because Eigen's own
// application to a vector allocates a temporary per reflector.
inline void least_squares_solve(const Eigen::ColPivHouseholderQR<Eigen::MatrixXd>& qr, const Eigen::VectorXd& rhs,
                                Eigen::VectorXd& scratch, Eigen::Ref<Eigen::VectorXd> z) {
    const Eigen::Index pivots = qr.nonzeroPivots();
    if (pivots == 0) {
        z.setZero();
        return;
    }
    const Eigen::MatrixXd& packed = qr.matrixQR();
    const Eigen::Index rows = packed.rows();
    scratch = rhs;
    // Q^T rhs = H_(p-1) ... H_0 rhs with H_k = I - tau_k v_k v_k^T, v_k = (1, essential_k).
    for (Eigen::Index k = 0; k < pivots; ++k) {
        const Eigen::Index tail = rows - k - 1;
        const auto essential = packed.col(k).tail(tail);
        const double projection = qr.hCoeffs()[k] * (scratch[k] + essential.dot(scratch.tail(tail)));
        scratch[k] -= projection;
        scratch.tail(tail) -= projection * essential;
    }
    packed.topLeftCorner(pivots, pivots).triangularView<Eigen::Upper>().solveInPlace(scratch.head(pivots));
    const auto& permutation = qr.colsPermutation().indices();
    for (Eigen::Index i = 0; i < pivots; ++i) {
        z[permutation[i]] = scratch[i];
    }
    for (Eigen::Index i = pivots; i < qr.cols(); ++i) {
        z[permutation[i]] = 0.0;
    }
}

// Buffers of one GMRES step, kept between steps so that later steps reuse them.
struct KrylovWorkspace {
    Eigen::MatrixXd basis;       // n by m + 1
    Eigen::MatrixXd hessenberg;  // m + 1 by m
    Eigen::VectorXd cosines;
    Eigen::VectorXd sines;
    Eigen::VectorXd rotated_rhs;  // g, length m + 1
    Eigen::VectorXd coefficients;  // back-substitution result, length m
    Eigen::VectorXd rhs;           // b = -f
    Eigen::VectorXd correction;    // accumulated x0
    Eigen::VectorXd residual;      // restart residual r
    Eigen::VectorXd product;       // J v
    Eigen::VectorXd perturbed_point;
    Eigen::VectorXd perturbed_residual;
};

// Columns are differences of consecutive steps (g) and of consecutive damped iterates;
// stored as a ring, since the least-squares fit does not depend on column order.
struct AndersonHistory {
    Eigen::MatrixXd step_changes;
    Eigen::MatrixXd iterate_changes;
    Eigen::Index count = 0;
    Eigen::Index next_slot = 0;
    bool has_previous = false;
    Eigen::VectorXd previous_step;
    Eigen::VectorXd previous_iterate;
    Eigen::VectorXd step;
    Eigen::VectorXd coefficients;
    Eigen::VectorXd scratch;
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr;
};

struct BroydenState {
    Eigen::MatrixXd matrix;  // dense approximate Jacobian B
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr;
    Eigen::VectorXd previous_point;
    Eigen::VectorXd previous_residual;
    Eigen::VectorXd secant_step;    // s
    Eigen::VectorXd secant_change;  // y - B s, then scaled
    Eigen::VectorXd scratch;
};

struct NewtonWorkspace {
    SparseMatrix jacobian;
    SparseMatrix discarded_jacobian;  // for residual-only evaluations through the system callback
    const SparseMatrix empty_matrix;   // stays empty; constructing one allocates
    Eigen::VectorXd residual;
    Eigen::VectorXd step;
    Eigen::VectorXd rhs;
    Eigen::VectorXd next_point;
    Eigen::VectorXd trial_point;
    Eigen::VectorXd trial_residual;
    double trial_norm = 0.0;  // of trial_residual as the line search last measured it
    // The Jacobian at the trial point when the line search evaluated the whole system there.
    SparseMatrix trial_jacobian;
    Eigen::VectorXd convergence_scratch;

    // The callbacks of the solve in progress, for the residual evaluator.
    const NewtonSystemFunction* system = nullptr;
    const NewtonResidualFunction* residual_callback = nullptr;

    bool cache_valid = false;
    Eigen::VectorXd cached_point;
    Eigen::VectorXd cached_residual;

    KrylovWorkspace krylov;
    AndersonHistory anderson;
    BroydenState broyden;
};

}  // namespace tarvex::v1::detail
