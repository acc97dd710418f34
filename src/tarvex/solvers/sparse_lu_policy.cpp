#include "tarvex/solvers/sparse_lu_policy.hpp"

#include <vector>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseLU>

#include "tarvex/solvers/sparsity_pattern.hpp"

namespace tarvex::v1 {

namespace {

using LU = Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>>;

// Forward substitution with the supernodal L of a factorisation: Eigen's own sweep, with the
// work vector kept by the caller (Eigen's allocates one on every solve).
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
        if (columns == 1) {
            typename SupernodalL::InnerIterator it(l, first_column);
            ++it;  // the unit diagonal
            for (; it; ++it) {
                x[it.row()] -= x[first_column] * it.value();
            }
            continue;
        }
        const Index start = l.colIndexPtr()[first_column];
        const Index stride = l.colIndexPtr()[first_column + 1] - start;
        const Block diagonal_block(values + start, columns, columns, Eigen::OuterStride<>(stride));
        auto segment = x.segment(first_column, columns);
        diagonal_block.triangularView<Eigen::UnitLower>().solveInPlace(segment);
        const Block lower_block(values + start + columns, below, columns, Eigen::OuterStride<>(stride));
        work.head(below).noalias() = lower_block * segment;
        const auto* row_index = l.rowIndex() + first_row + columns;
        for (Index i = 0; i < below; ++i) {
            x[row_index[i]] -= work[i];
            work[i] = 0.0;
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
        // Eigen's solve step by step, the last permutation written out of place.
        Eigen::VectorXd& y = impl->unpermuted;
        y.noalias() = lu.rowsPermutation() * rhs;
        solve_lower_in_place(lu.matrixL().m_mapL, y, impl->lower_work);
        lu.matrixU().solveInPlace(y);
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
