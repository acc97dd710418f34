/*
 * Checks DiagonalShift::apply, which writes a copy of a sparse base into an output matrix with a
 * value added to its first rows diagonal entries, against a dense copy shifted the same way by
 * shifted_dense. The tests cover row counts below, equal to and above the matrix order, reuse of
 * one output across calls with its storage kept in place, an output emptied between calls, and
 * bases whose pattern or size changes between calls.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "newton_test_support.hpp"
#include "tarvex/solvers/linear/diagonal_shift.hpp"

using namespace tarvex::v1;
using tarvex::v1::newton_fixtures::to_sparse;

namespace {

// Diagonal entries (1, 1) and (3, 3) are not stored.
Eigen::MatrixXd sparse_diagonal_matrix() {
    Eigen::MatrixXd dense(4, 4);
    dense << 2.0, -1.0, 0.0, 0.0,  //
        -1.0, 0.0, 0.0, 3.0,       //
        0.0, 0.5, 4.0, 0.0,        //
        1.0, 0.0, 0.0, 0.0;
    return dense;
}

// Adds value to the first rows diagonal entries, clipped to the matrix order: rows 9 on the 4 by 4
// matrix shifts all four entries, and rows 0 shifts none.
Eigen::MatrixXd shifted_dense(const Eigen::MatrixXd& dense, int rows, double value) {
    Eigen::MatrixXd expected = dense;
    for (int i = 0; i < rows && i < dense.rows(); ++i) {
        expected(i, i) += value;
    }
    return expected;
}

}  // namespace

struct ShiftCase {
    int rows;
    double value;
};

TEST(DiagonalShift, AddsTheValueOnTheLeadingDiagonal) {
    const Eigen::MatrixXd dense = sparse_diagonal_matrix();
    const SparseMatrix base = to_sparse(dense);
    for (auto c : {ShiftCase{4, 1e-3}, {2, 0.25}, {0, 5.0}, {9, -1.0}}) {
        DiagonalShift shift;
        SparseMatrix shifted;
        shift.apply(base, c.rows, c.value, shifted);
        EXPECT_TRUE(Eigen::MatrixXd(shifted).isApprox(shifted_dense(dense, c.rows, c.value))) << c.rows;
        EXPECT_TRUE(shifted.isCompressed());
    }
}

TEST(DiagonalShift, KeepsOneStructureWhateverTheValue) {
    const Eigen::MatrixXd dense = sparse_diagonal_matrix();
    const SparseMatrix base = to_sparse(dense);
    DiagonalShift shift;
    SparseMatrix shifted;
    shift.apply(base, 4, 1e-2, shifted);
    const Eigen::Index entries = shifted.nonZeros();
    const double* values = shifted.valuePtr();
    const int* inner = shifted.innerIndexPtr();
    // The two unstored diagonal entries, (1, 1) and (3, 3), are inserted by the shift, so the
    // shifted matrix holds two more entries than the base.
    EXPECT_EQ(entries, base.nonZeros() + 2);

    // At 0 the missing diagonal entries stay stored, and the storage is written in place.
    for (double value : {0.0, 1e-12, 3.0}) {
        shift.apply(base, 4, value, shifted);
        EXPECT_EQ(shifted.nonZeros(), entries);
        EXPECT_EQ(shifted.valuePtr(), values);
        EXPECT_EQ(shifted.innerIndexPtr(), inner);
        EXPECT_TRUE(Eigen::MatrixXd(shifted).isApprox(shifted_dense(dense, 4, value))) << value;
    }

    // A matrix emptied in between (as a scratch Jacobian is) gets the structure back.
    shifted.setZero();
    shift.apply(base, 4, 2.0, shifted);
    EXPECT_TRUE(Eigen::MatrixXd(shifted).isApprox(shifted_dense(dense, 4, 2.0)));
}

TEST(DiagonalShift, FollowsAChangedBasePattern) {
    DiagonalShift shift;
    SparseMatrix shifted;
    const Eigen::MatrixXd first = sparse_diagonal_matrix();
    shift.apply(to_sparse(first), 4, 1.0, shifted);
    Eigen::MatrixXd second = first;
    second(1, 1) = 7.0;
    second(0, 3) = -2.0;
    shift.apply(to_sparse(second), 4, 1.0, shifted);
    EXPECT_TRUE(Eigen::MatrixXd(shifted).isApprox(shifted_dense(second, 4, 1.0)));
    const Eigen::MatrixXd small = Eigen::MatrixXd::Identity(2, 2);
    // A 2 by 2 base with rows 4 shifts only its own two diagonal entries, so the identity plus one
    // on the diagonal gives twice the identity.
    shift.apply(to_sparse(small), 4, 1.0, shifted);
    EXPECT_TRUE(Eigen::MatrixXd(shifted).isApprox(2.0 * small));
}
