#include "tarvex/solvers/sparse_lu_policy.hpp"

#include <vector>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseLU>

#include "tarvex/solvers/sparsity_pattern.hpp"

namespace tarvex::v1 {

namespace {

using LU = Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>>;

// Supernodes narrower than this are swept with plain loops: Eigen's dense kernels cost more
// to set up than a few columns take.
constexpr Eigen::Index narrow_supernode = 8;

// Forward substitution with the unit lower factor L of a supernodal factorisation, as Eigen
// sweeps it but with the work vector kept by the caller (Eigen's allocates one per solve).
template <typename SupernodalL>
void solve_lower_in_place(const SupernodalL& l, Eigen::VectorXd& x, Eigen::VectorXd& work) {
    using Index = Eigen::Index;
    using Block = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
    const Index n = x.size();
    if (work.size() != n) {
        work.setZero(n);
    }
    const double* values = l.valuePtr();
    for (Index k = 0; k <= l.nsuper(); ++k) {
        const Index first_column = l.supToCol()[k];
        const Index first_row = l.rowIndexPtr()[first_column];
        const Index rows = l.rowIndexPtr()[first_column + 1] - first_row;
        const Index columns = l.supToCol()[k + 1] - first_column;
        const Index below = rows - columns;
        const Index start = l.colIndexPtr()[first_column];
        const Index stride = l.colIndexPtr()[first_column + 1] - start;
        const auto* row_index = l.rowIndex() + first_row + columns;
        double* segment = x.data() + first_column;
        if (columns < narrow_supernode) {
            for (Index j = 0; j < columns; ++j) {
                const double* column = values + start + j * stride;
                const double xj = segment[j];
                for (Index i = j + 1; i < columns; ++i) {
                    segment[i] -= column[i] * xj;
                }
                for (Index i = 0; i < below; ++i) {
                    work[i] += column[columns + i] * xj;
                }
            }
        } else {
            const Block diagonal_block(values + start, columns, columns, Eigen::OuterStride<>(stride));
            auto head = x.segment(first_column, columns);
            diagonal_block.triangularView<Eigen::UnitLower>().solveInPlace(head);
            const Block lower_block(values + start + columns, below, columns, Eigen::OuterStride<>(stride));
            work.head(below).noalias() = lower_block * head;
        }
        for (Index i = 0; i < below; ++i) {
            x[row_index[i]] -= work[i];
            work[i] = 0.0;
        }
    }
}

// Back substitution with the upper factor: the supernodes' diagonal blocks (stored with L)
// and the columns of U above them.
template <typename SupernodalL, typename ColumnsU>
void solve_upper_in_place(const SupernodalL& l, const ColumnsU& u, Eigen::VectorXd& x) {
    using Index = Eigen::Index;
    using Block = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
    const double* values = l.valuePtr();
    for (Index k = l.nsuper(); k >= 0; --k) {
        const Index first_column = l.supToCol()[k];
        const Index start = l.colIndexPtr()[first_column];
        const Index stride = l.colIndexPtr()[first_column + 1] - start;
        const Index columns = l.supToCol()[k + 1] - first_column;
        double* segment = x.data() + first_column;
        if (columns < narrow_supernode) {
            for (Index j = columns - 1; j >= 0; --j) {
                const double* column = values + start + j * stride;
                segment[j] /= column[j];
                const double xj = segment[j];
                for (Index i = 0; i < j; ++i) {
                    segment[i] -= column[i] * xj;
                }
            }
        } else {
            const Block diagonal_block(values + start, columns, columns, Eigen::OuterStride<>(stride));
            auto head = x.segment(first_column, columns);
            diagonal_block.triangularView<Eigen::Upper>().solveInPlace(head);
        }
        for (Index column = first_column; column < first_column + columns; ++column) {
            const double xj = x[column];
            for (typename ColumnsU::InnerIterator it(u, column); it; ++it) {
                x[it.index()] -= xj * it.value();
            }
        }
    }
}

}  // namespace

struct SparseLUPolicy::Impl {
    LU lu;
    SparsityPattern pattern;
    // Eigen's SparseLU divides by zero on a 0 by 0 matrix; a system without unknowns is
    // solved trivially instead.
    bool empty_system = false;
    // The stored values of the matrix of the last successful factorisation, while that
    // factorisation is held: the same matrix again needs no numeric work.
    std::vector<double> factored_values;
    bool factored_values_valid = false;
    // The solution before its column permutation is undone: Eigen's own solve undoes it in
    // place, allocating a mask each time.
    Eigen::VectorXd unpermuted;
    Eigen::VectorXd lower_work;
};

SparseLUPolicy::SparseLUPolicy() : impl(std::make_unique<Impl>()) {}
SparseLUPolicy::~SparseLUPolicy() = default;
SparseLUPolicy::SparseLUPolicy(SparseLUPolicy&&) noexcept = default;
SparseLUPolicy& SparseLUPolicy::operator=(SparseLUPolicy&&) noexcept = default;

bool SparseLUPolicy::analyze(const SparseMatrix& matrix) {
    if (!analyzed_for(matrix)) {
        reanalyze(matrix);
    }
    return true;
}

void SparseLUPolicy::reanalyze(const SparseMatrix& matrix) {
    impl->lu.analyzePattern(matrix);
    impl->pattern.assign(matrix);
    impl->factored_values_valid = false;
    analyzed = true;
    ++analyses;
}

bool SparseLUPolicy::factorize(const SparseMatrix& matrix) {
    Impl& s = *impl;
    s.empty_system = matrix.rows() == 0 && matrix.cols() == 0;
    if (s.empty_system) {
        factorized = true;
        singular = false;
        s.factored_values_valid = false;
        return true;
    }
    analyze(matrix);
    if (factorized && s.factored_values_valid && same_stored_values(matrix, s.factored_values)) {
        return true;
    }
    s.factored_values_valid = false;
    s.lu.factorize(matrix);
    factorized = s.lu.info() == Eigen::Success;
    singular = !factorized;
    if (factorized) {
        copy_stored_values(matrix, s.factored_values);
        s.factored_values_valid = true;
    }
    return factorized;
}

bool SparseLUPolicy::analyzed_for(const SparseMatrix& matrix) const {
    return analyzed && impl->pattern.matches(matrix);
}

LinearSolveStatus SparseLUPolicy::solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x) {
    if (!factorized) {
        return {"Matrix not factorized"};
    }
    if (impl->empty_system) {
        x.setZero(rhs.size());
        return {};
    }
    auto& lu = impl->lu;
    if (&rhs == &x || rhs.size() != lu.rows()) {
        x = lu.solve(rhs);
    } else {
        // Eigen's solve step by step, its sweeps done here without allocating and the last
        // permutation written out of place.
        Eigen::VectorXd& y = impl->unpermuted;
        y.noalias() = lu.rowsPermutation() * rhs;
        const auto upper = lu.matrixU();
        solve_lower_in_place(upper.m_mapL, y, impl->lower_work);
        solve_upper_in_place(upper.m_mapL, upper.m_mapU, y);
        x.noalias() = lu.colsPermutation().inverse() * y;
    }
    // Overflow or a non-finite entry gives a solution that is no solution; reporting it as
    // one would keep the runtime solver from trying another kind.
    if (impl->lu.info() != Eigen::Success || !x.allFinite()) {
        return {"Linear solve failed"};
    }
    return {};
}

}  // namespace tarvex::v1
