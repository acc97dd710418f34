#include <gtest/gtest.h>

#include <optional>

#include "linear_test_matrices.hpp"
#include "tarvex/solvers/linear/enhanced_sparse_lu_policy.hpp"
#include "tarvex/solvers/linear/klu_policy.hpp"
#include "tarvex/solvers/linear/runtime_linear_solver.hpp"
#include "tarvex/solvers/linear/sparse_lu_policy.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::testing;
using Kind = LinearSolverKind;

namespace {

// A diagonally dominant tridiagonal matrix, and the same matrix with one more stored entry
// far from the band: a factorisation that kept the first analysis would misplace values.
SparseMatrix banded(int n) {
    std::vector<Eigen::Triplet<double>> entries;
    for (int i = 0; i < n; ++i) {
        entries.emplace_back(i, i, 4.0 + 0.1 * i);
        if (i > 0) entries.emplace_back(i, i - 1, -1.0);
        if (i + 1 < n) entries.emplace_back(i, i + 1, -1.5);
    }
    return from_triplets(n, entries);
}

SparseMatrix with_extra_entry(const SparseMatrix& a) {
    SparseMatrix b = a;
    b.coeffRef(a.rows() - 1, 0) = 2.0;
    b.makeCompressed();
    return b;
}

// Same size, same column starts and the same sampled row indices as a, but one unsampled
// row index moved: the sampled signature cannot tell the two apart.
SparseMatrix moved_unsampled_entry(const SparseMatrix& a) {
    const int nnz = static_cast<int>(a.nonZeros());
    const int stride = std::max(nnz / 100, 1);
    std::vector<Eigen::Triplet<double>> entries;
    bool moved = false;
    for (int j = 0; j < a.cols(); ++j) {
        for (SparseMatrix::InnerIterator it(a, j); it; ++it) {
            const int k = static_cast<int>(&it.value() - a.valuePtr());
            int row = static_cast<int>(it.row());
            // the super-diagonal entry (j - 1, j) moves up to (j - 2, j); the column keeps its
            // count and its sorted order
            if (!moved && j > 30 && row == j - 1 && k % stride != 0) {
                row = j - 2;
                moved = true;
            }
            entries.emplace_back(row, j, it.value());
        }
    }
    EXPECT_TRUE(moved);
    return from_triplets(static_cast<int>(a.rows()), entries);
}

// What a direct backend reports for a matrix: the solution, or nothing when it failed.
template <class Policy>
std::optional<Eigen::VectorXd> factor_and_solve(Policy& policy, const SparseMatrix& a, const Eigen::VectorXd& b) {
    if (!policy.factorize(a)) {
        return std::nullopt;
    }
    LinearSolveResult r = policy.solve(b);
    return r.solution;
}

template <class Policy>
void expect_safe_after_pattern_change(const SparseMatrix& first, const SparseMatrix& second, const char* name) {
    Policy policy;
    const Eigen::VectorXd expected = known_solution(first.rows());
    ASSERT_TRUE(policy.analyze(first)) << name;
    auto x1 = factor_and_solve(policy, first, first * expected);
    ASSERT_TRUE(x1) << name;
    ASSERT_LT(relative_error(*x1, expected), 1e-12) << name;

    // a report of success must carry the right solution
    auto x2 = factor_and_solve(policy, second, second * expected);
    if (x2) {
        EXPECT_LT(relative_error(*x2, expected), 1e-12) << name;
    }
    // and going back to the first pattern is safe as well
    auto x3 = factor_and_solve(policy, first, first * expected);
    if (x3) {
        EXPECT_LT(relative_error(*x3, expected), 1e-12) << name;
    }
}

}  // namespace

TEST(PatternChange, DirectBackendsNeverReportAStaleFactorisation) {
    const SparseMatrix a = banded(200);
    const SparseMatrix extra = with_extra_entry(a);
    const SparseMatrix moved = moved_unsampled_entry(a);
    ASSERT_EQ(EnhancedSparseLUPolicy::pattern_signature(a), EnhancedSparseLUPolicy::pattern_signature(moved));
    for (const SparseMatrix* second : {&extra, &moved}) {
        expect_safe_after_pattern_change<SparseLUPolicy>(a, *second, "SparseLU");
        expect_safe_after_pattern_change<EnhancedSparseLUPolicy>(a, *second, "EnhancedSparseLU");
        expect_safe_after_pattern_change<KLUPolicy>(a, *second, "KLU");
    }
}

TEST(PatternChange, UncompressedMatrixWithSamePatternReusesAnalysis) {
    const SparseMatrix a = banded(40);
    SparseMatrix uncompressed = a * 2.0;
    uncompressed.uncompress();
    const Eigen::VectorXd expected = known_solution(a.rows());

    EnhancedSparseLUPolicy enhanced;
    ASSERT_TRUE(enhanced.factorize(a));
    auto x = factor_and_solve(enhanced, uncompressed, uncompressed * expected);
    ASSERT_TRUE(x);
    EXPECT_LT(relative_error(*x, expected), 1e-12);
    EXPECT_EQ(enhanced.symbolic_analyses(), 1);

    KLUPolicy klu;
    ASSERT_TRUE(klu.factorize(a));
    x = factor_and_solve(klu, uncompressed, uncompressed * expected);
    ASSERT_TRUE(x);
    EXPECT_LT(relative_error(*x, expected), 1e-12);
}

TEST(PatternChange, RuntimeSolverFallbackUsesItsOwnCopyOfTheLastMatrix) {
    const SparseMatrix a = banded(200);
    const Eigen::VectorXd expected = known_solution(a.rows());
    for (Kind direct : {Kind::SparseLU, Kind::EnhancedSparseLU, Kind::KLU}) {
        LinearSolverStackConfig config;
        config.order = {Kind::GMRES};
        config.fallback_order = {direct};
        config.iterative_config.max_iterations = 1;
        RuntimeLinearSolver solver(config);

        // the fallback backend analyses and factors the first pattern
        ASSERT_TRUE(solver.factorize(a));
        auto first = solver.solve(a * expected);
        ASSERT_TRUE(first.ok()) << first.error;
        ASSERT_EQ(solver.telemetry().total_fallbacks, 1);

        Eigen::VectorXd b;
        solver.reset_selection(false);
        {
            const SparseMatrix changed = with_extra_entry(a);
            b = changed * expected;
            ASSERT_TRUE(solver.factorize(changed));
            ASSERT_EQ(solver.active_kind(), Kind::GMRES);
        }
        // reuse the freed storage so a dangling reference would read other values
        SparseMatrix overwrite = a * -7.0;
        const LinearSolveResult result = solver.solve(b);
        if (result.ok()) {
            EXPECT_LT(relative_error(*result.solution, expected), 1e-12) << static_cast<int>(direct);
            EXPECT_EQ(solver.active_kind(), direct);
            EXPECT_EQ(solver.telemetry().total_fallbacks, 2);
        }
        EXPECT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(overwrite.nonZeros(), a.nonZeros());
    }
}

TEST(PatternChange, RuntimeSolverActiveDirectKindFollowsPatternChange) {
    const SparseMatrix a = banded(150);
    const SparseMatrix changed = with_extra_entry(a);
    const Eigen::VectorXd expected = known_solution(a.rows());
    for (Kind direct : {Kind::SparseLU, Kind::EnhancedSparseLU, Kind::KLU}) {
        LinearSolverStackConfig config;
        config.order = {direct};
        RuntimeLinearSolver solver(config);
        // an analysis once, then factorisations of other patterns, as a Newton solve
        // without pattern reuse does
        ASSERT_TRUE(solver.analyze(a));
        for (const SparseMatrix* m : {&a, &changed, &a}) {
            ASSERT_TRUE(solver.factorize(*m));
            const LinearSolveResult r = solver.solve(*m * expected);
            ASSERT_TRUE(r.ok()) << r.error;
            EXPECT_LT(relative_error(*r.solution, expected), 1e-12) << static_cast<int>(direct);
        }
    }
}
