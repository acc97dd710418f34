#include "tarvex/solvers/sparse_lu_policy.hpp"

#include <Eigen/OrderingMethods>
#include <Eigen/SparseLU>

#include "tarvex/solvers/sparsity_pattern.hpp"

namespace tarvex::v1 {

struct SparseLUPolicy::Impl {
    Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>> lu;
    SparsityPattern pattern;
    // Eigen's SparseLU divides by zero on a 0 by 0 matrix; a system without unknowns is
    // solved trivially instead.
    bool empty_system = false;
    // The solution before its column permutation is undone: Eigen's own solve undoes it in
    // place, allocating a mask each time.
    Eigen::VectorXd unpermuted;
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
    analyzed = true;
    ++analyses;
}

bool SparseLUPolicy::factorize(const SparseMatrix& matrix) {
    impl->empty_system = matrix.rows() == 0 && matrix.cols() == 0;
    if (impl->empty_system) {
        factorized = true;
        singular = false;
        return true;
    }
    analyze(matrix);
    impl->lu.factorize(matrix);
    factorized = impl->lu.info() == Eigen::Success;
    singular = !factorized;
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
        lu.matrixL().solveInPlace(y);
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
