/*
 * Drives GminStepper::execute with a scripted solve function and checks the Gmin of each solve,
 * the start vector passed on, the returned result and error message, and the per-step log. The
 * stepper lowers Gmin from initial_gmin by repeated division by 10 and runs one solve per step
 * while the step limit allows, then a final solve. The scripted solves read current_gmin() from
 * the same stepper, so each records the value set for it. A last test checks fixed_notation, which
 * prints a double with six digits after the point.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tarvex/solvers/fixed_notation.hpp"
#include "tarvex/solvers/dc/gmin_stepper.hpp"

using namespace tarvex::v1;

namespace {

// A solve function that records the Gmin and start vector of every call, moves the start
// vector by one, and fails at the calls listed.
struct ScriptedGminSolves {
    explicit ScriptedGminSolves(const GminStepper& stepper, std::vector<int> failing_calls = {})
        : stepper(stepper), failing_calls(std::move(failing_calls)) {}

    // Held by reference and read at each call, so the stepper must outlive this object; the
    // recorded Gmin is whatever the stepper has set before invoking the solve.
    const GminStepper& stepper;
    std::vector<int> failing_calls;
    std::vector<double> gmins;
    std::vector<double> starts;

    NewtonResult operator()(const Eigen::VectorXd& x) {
        // Zero-based index of this call, since exactly one Gmin is pushed per call; failing_calls
        // and the iteration and residual values are keyed on it.
        const int call = static_cast<int>(gmins.size());
        gmins.push_back(stepper.current_gmin());
        starts.push_back(x[0]);
        NewtonResult result;
        // Each solution is the start plus one, so from the zero start in run the start of call k
        // is k, and the last solution after twelve calls is 12.
        result.solution = x.array() + 1.0;
        result.iterations = 3 + call;
        result.final_residual = 1e-10 * (call + 1);
        const bool fails = std::find(failing_calls.begin(), failing_calls.end(), call) != failing_calls.end();
        result.status = fails ? SolverStatus::MaxIterationsReached : SolverStatus::Success;
        result.error_message = fails ? "Max iterations reached" : "";
        return result;
    }
};

NewtonResult run(GminStepper& stepper, ScriptedGminSolves& solves) {
    return stepper.execute(Eigen::VectorXd::Zero(1), [&](const Eigen::VectorXd& x) { return solves(x); });
}

}  // namespace

TEST(GminStepper, DefaultSequenceRunsElevenSteppingSolvesThenTheFinalOne) {
    GminConfig config;
    config.enable_logging = true;
    GminStepper stepper(config);
    ScriptedGminSolves solves(stepper);
    const NewtonResult result = run(stepper, solves);

    ASSERT_TRUE(result.success());
    // Repeated division by 10 in doubles leaves the eleventh value just above 1e-12, so it
    // is solved too before the final solve at exactly 1e-12; required_steps() says 10.
    EXPECT_EQ(config.required_steps(), 10);
    ASSERT_EQ(solves.gmins.size(), 12u);
    double expected = 1e-2;
    for (int k = 0; k < 11; ++k) {
        EXPECT_EQ(solves.gmins[k], expected) << k;
        expected /= 10.0;
    }
    EXPECT_GT(solves.gmins[10], 1e-12);
    EXPECT_EQ(solves.gmins[11], 1e-12);
    EXPECT_EQ(stepper.current_gmin(), 1e-12);
    EXPECT_EQ(stepper.current_step(), 11);
    // Each solve starts from the previous solution.
    for (std::size_t k = 0; k < solves.starts.size(); ++k) {
        EXPECT_EQ(solves.starts[k], static_cast<double>(k));
    }
    EXPECT_EQ(result.solution[0], 12.0);

    ASSERT_EQ(stepper.log().size(), 12u);
    for (std::size_t k = 0; k < 12; ++k) {
        const GminStepRecord& record = stepper.log()[k];
        EXPECT_EQ(record.step, static_cast<int>(k));
        EXPECT_EQ(record.gmin, solves.gmins[k]);
        EXPECT_TRUE(record.converged);
        EXPECT_EQ(record.iterations, 3 + static_cast<int>(k));
        EXPECT_EQ(record.final_residual, 1e-10 * static_cast<double>(k + 1));
    }
}

TEST(GminStepper, FailedSteppingSolveNamesItsStepAndGmin) {
    GminConfig config;
    config.enable_logging = true;
    GminStepper stepper(config);
    ScriptedGminSolves solves(stepper, {2});
    const NewtonResult result = run(stepper, solves);

    EXPECT_EQ(result.status, SolverStatus::MaxIterationsReached);
    // Step 2 runs at 1e-2 / 10 / 10 = 1e-4, which fixed_notation prints as 0.000100.
    EXPECT_EQ(result.error_message, "Gmin stepping failed at step 2 with Gmin = 0.000100");
    EXPECT_EQ(solves.gmins.size(), 3u);
    ASSERT_EQ(stepper.log().size(), 3u);
    EXPECT_FALSE(stepper.log().back().converged);
}

TEST(GminStepper, FailedFinalSolveKeepsItsOwnMessage) {
    GminStepper stepper;
    // Call 11 is the final solve after the eleven stepping solves, so its own error message is
    // returned unchanged.
    ScriptedGminSolves solves(stepper, {11});
    const NewtonResult result = run(stepper, solves);
    EXPECT_EQ(solves.gmins.size(), 12u);
    EXPECT_EQ(result.error_message, "Max iterations reached");
    EXPECT_TRUE(stepper.log().empty());  // logging is off by default
}

struct SingleSolveCase {
    const char* name;
    double initial;
    double final_gmin;
    int max_steps;
    double solved_at;
};

TEST(GminStepper, WithoutSteppingOnlyTheFinalSolveRuns) {
    // When initial_gmin is not above final_gmin, or max_steps is 0, a single solve runs, and it
    // runs at initial_gmin rather than at final_gmin.
    for (auto c : {SingleSolveCase{"initial below final", 1e-12, 1e-3, 20, 1e-12},
                   {"initial equal to final", 1e-6, 1e-6, 20, 1e-6},
                   {"no stepping solves allowed", 1e-2, 1e-12, 0, 1e-2}}) {
        GminConfig config;
        config.initial_gmin = c.initial;
        config.final_gmin = c.final_gmin;
        config.max_steps = c.max_steps;
        config.enable_logging = true;
        GminStepper stepper(config);
        ScriptedGminSolves solves(stepper);
        EXPECT_TRUE(run(stepper, solves).success()) << c.name;
        ASSERT_EQ(solves.gmins.size(), 1u) << c.name;
        EXPECT_EQ(solves.gmins[0], c.solved_at) << c.name;
        // The log names the Gmin the solve actually ran at.
        ASSERT_EQ(stepper.log().size(), 1u) << c.name;
        EXPECT_EQ(stepper.log()[0].gmin, c.solved_at) << c.name;
    }
    GminConfig config;
    config.initial_gmin = 1e-12;
    config.final_gmin = 1e-3;
    // required_steps() still reports one step for this case, though only the final solve runs.
    EXPECT_EQ(config.required_steps(), 1);
}

TEST(GminStepper, StepLimitStopsAboveFinalGmin) {
    GminConfig config;
    config.max_steps = 3;
    GminStepper stepper(config);
    ScriptedGminSolves solves(stepper);
    ASSERT_TRUE(run(stepper, solves).success());
    ASSERT_EQ(solves.gmins.size(), 4u);
    // Three stepping solves at 1e-2, 1e-3 and 1e-4 use up the limit, and the final solve runs at
    // the next value, 1e-5, well above the default final Gmin of 1e-12.
    EXPECT_EQ(solves.gmins[3], 1e-2 / 10.0 / 10.0 / 10.0);
}

TEST(GminStepper, RepeatedRunsStartAfresh) {
    GminConfig config;
    config.enable_logging = true;
    GminStepper stepper(config);
    ScriptedGminSolves first(stepper, {1});
    run(stepper, first);
    ScriptedGminSolves second(stepper);
    EXPECT_TRUE(run(stepper, second).success());
    EXPECT_EQ(second.gmins.front(), 1e-2);
    // The first run failed at call 1 after logging two records; the second logs exactly twelve, so
    // the log is cleared at the start of each run.
    EXPECT_EQ(stepper.log().size(), 12u);
}

struct FixedCase {
    double value;
    const char* text;
};

TEST(FixedNotation, SixDigitsAfterThePoint) {
    // 1e-7 rounds to all zeros, 1.6e-6 rounds up to 0.000002, 1e20 is printed in full, and
    // infinity prints as inf.
    for (auto c : {FixedCase{1e-5, "0.000010"}, {1e-4, "0.000100"}, {1e-2, "0.010000"}, {1e-7, "0.000000"},
                   {-0.5, "-0.500000"}, {1234.5, "1234.500000"}, {1.6e-6, "0.000002"}, {1e20, "100000000000000000000.000000"},
                   {std::numeric_limits<double>::infinity(), "inf"}}) {
        EXPECT_EQ(fixed_notation(c.value), c.text) << c.value;
    }
}
