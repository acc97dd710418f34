/*
 * Checks the plain records around the Newton solver: the defaults of NewtonOptions and
 * NewtonResult, how ConvergenceChecker turns a step into per-row ratios of step to tolerance, how
 * PerVariableConvergence sums those rows up, and how ConvergenceHistory reads a sequence of
 * residual norms. The helper history_of builds histories from bare norm lists, so the divergence,
 * stall and rate cases can each be written as one line of numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tarvex/solvers/newton/convergence_checker.hpp"
#include "tarvex/solvers/newton/convergence_history.hpp"
#include "tarvex/solvers/newton/newton_options.hpp"
#include "tarvex/solvers/newton/newton_result.hpp"

using namespace tarvex::v1;

namespace {

// Numbers the records from 0 in the order of the norms. Every other record field keeps its
// default, so these histories only suit queries that read residual norms.
ConvergenceHistory history_of(const std::vector<double>& norms) {
    ConvergenceHistory history;
    for (std::size_t i = 0; i < norms.size(); ++i) {
        IterationRecord record;
        record.iteration = static_cast<int>(i);
        record.residual_norm = norms[i];
        history.add_record(record);
    }
    return history;
}

}  // namespace

TEST(NewtonRecords, DefaultsOfOptionsAndResult) {
    const NewtonOptions options;
    EXPECT_FALSE(options.enable_limiting);
    EXPECT_EQ(options.max_iterations, 50);
    EXPECT_EQ(options.min_damping, 0.01);
    EXPECT_EQ(options.broyden_max_size, 200);
    EXPECT_EQ(options.krylov_residual_cache_tolerance, -1.0);
    EXPECT_EQ(options.trust_max, 1e6);

    const NewtonResult result;
    EXPECT_FALSE(result.success());
    EXPECT_EQ(result.status, SolverStatus::NumericalError);
    EXPECT_TRUE(result.history.empty());
    // The result's own status and its history's final status are read separately: a fresh result
    // reports NumericalError, while an empty history reports Success.
    EXPECT_EQ(result.history.final_status(), SolverStatus::Success);
}

TEST(ConvergenceChecker, WeightedErrorTakesTheWorstRowOfEachKind) {
    // Node row: 0.02 / (1e-9 + 1e-3 * 10); branch row: 1e-12 / (1e-12 + 0) = 1 exactly.
    const ConvergenceChecker checker;
    // With one node and one branch, row 0 is read as a node (voltage) row and row 1 as a branch
    // row. The node tolerance is 1e-9 plus 1e-3 times the magnitude of x, which is 0.010000001
    // here.
    const Eigen::Vector2d x(10.0, 0.0);
    const Eigen::Vector2d dx(0.02, 1e-12);
    const double node_ratio = 0.02 / (1e-9 + 0.01);
    // The weighted error is the largest ratio over all rows. Here that is the node row at about
    // 1.9999998, which is above 1 and so unconverged.
    EXPECT_DOUBLE_EQ(checker.weighted_error(x, dx, 1, 1), node_ratio);
    EXPECT_NEAR(node_ratio, 1.9999998, 1e-7);

    const PerVariableConvergence table = checker.check_variables(x, dx, 1, 1);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_TRUE(table.at(0).is_voltage);
    EXPECT_FALSE(table.at(0).converged);
    EXPECT_DOUBLE_EQ(table.at(0).tolerance, 1e-9 + 0.01);
    EXPECT_FALSE(table.at(1).is_voltage);
    EXPECT_EQ(table.at(1).normalized_error, 1.0);
    EXPECT_TRUE(table.at(1).converged);
    EXPECT_EQ(table.at(1).index, 1);
    EXPECT_EQ(table.non_converged_count(), 1u);
    EXPECT_FALSE(table.all_converged());
    // worst() returns a pointer into the table itself, so it is compared by address with the entry
    // at(0) returns.
    EXPECT_EQ(table.worst(), &table.at(0));
    EXPECT_DOUBLE_EQ(table.max_error(), node_ratio);
}

TEST(ConvergenceChecker, RowsOutsideTheCountsOrVectorsAreNotRead) {
    const ConvergenceChecker checker;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The third row is past num_nodes + num_branches and would dominate if examined.
    const Eigen::Vector3d x(1.0, 1.0, 1.0);
    const Eigen::Vector3d dx(1e-6, 1e-6, 1e3);
    // Only rows 0 and 1 are read, each with a ratio of 1e-6 / (1e-9 + 1e-3), about 1e-3. The 1e3
    // step in row 2 is never seen.
    EXPECT_LT(checker.weighted_error(x, dx, 1, 1), 1.0);
    EXPECT_EQ(checker.check_variables(x, dx, 1, 1).size(), 2u);
    // Counts that run past the vectors stop at their end.
    EXPECT_EQ(checker.check_variables(x, dx, 2, 5).size(), 3u);
    EXPECT_EQ(checker.check_variables(x, dx, -1, 0).size(), 0u);
    // A NaN ratio does not raise the maximum.
    EXPECT_EQ(checker.weighted_error(Eigen::Vector2d(1.0, 1.0), Eigen::Vector2d(nan, 0.0), 2, 0), 0.0);
}

TEST(PerVariableConvergence, EmptyTable) {
    const PerVariableConvergence table;
    // An empty table is all converged by default, reports a maximum of 0 and no worst entry, and
    // any index is out of range.
    EXPECT_TRUE(table.all_converged());
    EXPECT_EQ(table.max_error(), 0.0);
    EXPECT_EQ(table.non_converged_count(), 0u);
    EXPECT_EQ(table.worst(), nullptr);
    EXPECT_THROW(table.at(0), std::out_of_range);
}

TEST(PerVariableConvergence, WorstIsTheFirstOfEqualMaxima) {
    PerVariableConvergence table;
    for (double error : {0.5, 2.0, 2.0, 1.0}) {
        VariableConvergence entry;
        entry.normalized_error = error;
        // The table does not judge convergence itself. It counts the converged flags its entries
        // carry, here false for the two entries of 2.0.
        entry.converged = error <= 1.0;
        table.add(entry);
    }
    // Of the tied maxima at indices 1 and 2, the first one wins.
    EXPECT_EQ(table.worst(), &table.at(1));
    EXPECT_EQ(table.max_error(), 2.0);
    EXPECT_EQ(table.non_converged_count(), 2u);

    // Refilled, as every Newton iteration refills it, the table knows only its new entries;
    // a NaN error does not raise the maximum.
    table.clear();
    // After clear() nothing is left of the earlier maximum of 2.0.
    EXPECT_EQ(table.max_error(), 0.0);
    for (double error : {0.25, std::numeric_limits<double>::quiet_NaN(), 0.125}) {
        VariableConvergence entry;
        entry.normalized_error = error;
        table.add(entry);
    }
    // The NaN entry is skipped, so 0.25 is the maximum even though it came first.
    EXPECT_EQ(table.max_error(), 0.25);
}

// One divergence case: the norms in order, the window passed to is_diverging, and the expected
// answer.
struct DivergingCase {
    std::vector<double> norms;
    std::size_t window;
    bool expected;
};

TEST(ConvergenceHistory, IsDiverging) {
    // From the cases: {1,2,3} rises strictly and diverges, while {1,2,2} does not. {5,1,2,3}
    // diverges because only its last 3 norms are read. {1,2} is shorter than the window and does
    // not diverge. A window of 0 or 1 leaves no pair to compare and reports divergence, even on an
    // empty history.
    for (const auto& c : {DivergingCase{{1, 2, 3}, 3, true}, {{1, 2, 2}, 3, false}, {{}, 3, false}, {{}, 0, true},
                          {{3, 1}, 1, true}, {{5, 1, 2, 3}, 3, true}, {{1, 2}, 3, false}}) {
        EXPECT_EQ(history_of(c.norms).is_diverging(c.window), c.expected) << c.norms.size() << " " << c.window;
    }
}

struct StallingCase {
    std::vector<double> norms;
    std::size_t window;
    double threshold;
    bool expected;
};

TEST(ConvergenceHistory, IsStalling) {
    // In each case the last norm is compared with the first one in the window. With threshold 0.9,
    // 0.95/1.0 exceeds it and counts as stalling, while 0.9/1.0 does not. Four norms cannot fill a
    // window of 5.
    for (const auto& c : {StallingCase{{1.0, 0.99, 0.98, 0.97, 0.95}, 5, 0.9, true},
                          {{1.0, 0.99, 0.98, 0.97, 0.9}, 5, 0.9, false},
                          {{0.99, 0.98, 0.97, 0.95}, 5, 0.9, false},
                          // a window of 0 has nothing to compare with
                          {{1.0, 2.0}, 0, 0.9, false},
                          {{}, 0, 0.9, false}}) {
        EXPECT_EQ(history_of(c.norms).is_stalling(c.window, c.threshold), c.expected)
            << c.norms.size() << " " << c.window;
    }
}

TEST(ConvergenceHistory, ConvergenceRate) {
    // Two norms give the single ratio 0.01 / 1.0. The four norms below match the geometric mean of
    // the successive ratios, (0.001 / 1.0)^(1/3) = 0.1.
    EXPECT_DOUBLE_EQ(history_of({1.0, 0.01}).convergence_rate(), 0.01);
    // Geometric decay by 0.1 per iteration.
    EXPECT_DOUBLE_EQ(history_of({1.0, 0.1, 0.01, 0.001}).convergence_rate(), 0.1);
    // A single record, or a zero norm at the start or end, gives a rate of 0.
    EXPECT_EQ(history_of({1.0}).convergence_rate(), 0.0);
    EXPECT_EQ(history_of({0.0, 1.0}).convergence_rate(), 0.0);
    EXPECT_EQ(history_of({1.0, 0.0}).convergence_rate(), 0.0);
}

TEST(ConvergenceHistory, LastAndIndexing) {
    const ConvergenceHistory empty;
    // Both last() and at() throw rather than returning a default record when the history is empty.
    EXPECT_THROW(empty.last(), std::out_of_range);
    EXPECT_THROW(empty.at(0), std::out_of_range);

    const ConvergenceHistory history = history_of({3.0, 2.0});
    EXPECT_EQ(history.last().residual_norm, 2.0);
    EXPECT_EQ(history.at(0).residual_norm, 3.0);
    // Index 2 is one past the two records.
    EXPECT_THROW(history.at(2), std::out_of_range);
}
