#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "tarvex/simulation/stepping/fixed_step_grid.hpp"

using namespace tarvex::v1;

namespace {

SimulationOptions grid_options(double dt, double tstop) {
    SimulationOptions options;
    options.tstart = 0.0;
    options.tstop = tstop;
    options.dt = dt;
    options.dt_min = 1e-12;
    return options;
}

}  // namespace

TEST(FixedStepGrid, StepsLandOnTheGridAndOnTstop) {
    FixedStepGrid grid = FixedStepGrid::start(grid_options(3e-6, 1e-5));
    EXPECT_TRUE(grid.active);
    EXPECT_DOUBLE_EQ(grid.h, 3e-6);
    double t = 0.0;
    std::vector<double> ends;
    while (t < 1e-5) {
        t += grid.step_from(t, grid.h);
        EXPECT_TRUE(grid.finish_step(t));
        ends.push_back(t);
    }
    const std::vector<double> expected = {3e-6, 6e-6, 9e-6, 1e-5};
    ASSERT_EQ(ends.size(), expected.size());
    for (std::size_t i = 0; i < ends.size(); ++i) {
        EXPECT_NEAR(ends[i], expected[i], 1e-18) << i;
    }
    EXPECT_DOUBLE_EQ(grid.step_from(t, grid.h), 0.0);
    EXPECT_DOUBLE_EQ(grid.step_from(2e-5, grid.h), 0.0);  // never negative past tstop
}

// Points closer together than the grid's tolerance: each step passes countless of them,
// which the grid must not walk one by one (1e-300 s steps took forever). Beyond 2^62 of
// them the grid runs to t_stop, its steps still capped.
TEST(FixedStepGrid, StepsFarBelowTheToleranceStillMove) {
    for (const double h : {1e-300, 5e-324, 1e-20}) {
        SimulationOptions options = grid_options(h, 1e-3);
        options.dt_min = h;
        FixedStepGrid grid = FixedStepGrid::start(options);
        double t = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double step = grid.step_from(t, grid.h);
            EXPECT_GT(step, 0.0) << h;
            EXPECT_LE(step, grid.grid_tolerance() + 2 * grid.h) << h;
            t = grid.step_end(t, step);
            grid.finish_step(t);
        }
        EXPECT_GT(grid.next_point, t) << h;
    }
}

TEST(FixedStepGrid, SubstepsInsideAMacroInterval) {
    FixedStepGrid grid = FixedStepGrid::start(grid_options(1e-6, 1e-5));
    double t = 0.0;
    for (int k = 1; k <= 3; ++k) {
        t += grid.step_from(t, 0.3e-6);  // a recovery cap shortens the step
        EXPECT_FALSE(grid.finish_step(t)) << k;
        EXPECT_EQ(grid.substeps, k);
    }
    grid.recoveries = 2;
    const double last = grid.step_from(t, grid.h);  // never past the grid point
    EXPECT_NEAR(last, 0.1e-6, 1e-18);
    t += last;
    EXPECT_TRUE(grid.finish_step(t));
    EXPECT_EQ(grid.substeps, 0);
    EXPECT_EQ(grid.recoveries, 0);
    EXPECT_NEAR(grid.next_point, 2e-6, 1e-18);
}

// A step that an edge ended a sliver short of a point goes on to the point, however short
// the sliver: a step over it would lose its sample and leave the grid.
TEST(FixedStepGrid, ANearlyReachedPointIsStillReached) {
    SimulationOptions options = grid_options(1e-6, 1e-5);
    options.dt_min = 1e-9;  // grid tolerance 1e-12
    struct Case {
        const char* name;
        double t;
        double cap;
        double expected;
    };
    for (const Case c : {Case{"a sliver to the point", 1e-6 - 5e-11, 0.4e-6, 5e-11},
                         {"a sliver to tstop", 1e-5 - 5e-11, 1e-6, 5e-11},
                         {"a longer remainder", 1e-6 - 2e-10, 1e-6, 2e-10},
                         {"cap raised to dt_min", 0.0, 1e-15, 1e-9}}) {
        FixedStepGrid grid = FixedStepGrid::start(options);
        EXPECT_NEAR(grid.step_from(c.t, c.cap), c.expected, 1e-20) << c.name;
    }
}

TEST(FixedStepGrid, BudgetsAndInactiveDefault) {
    struct Case {
        int retries;
        int substep_budget;
        int recovery_budget;
    };
    constexpr int most = std::numeric_limits<int>::max();
    for (const Case c :
         {Case{6, 10, 12}, {0, 4, 8}, {-3, 4, 8}, {12, 16, 18}, {most - 5, most - 1, most}, {most, most, most}}) {
        SimulationOptions options = grid_options(1e-6, 1e-5);
        options.max_step_retries = c.retries;
        const FixedStepGrid grid = FixedStepGrid::start(options);
        EXPECT_EQ(grid.substep_budget, c.substep_budget) << c.retries;
        EXPECT_EQ(grid.recovery_budget, c.recovery_budget) << c.retries;
    }
    const FixedStepGrid inactive;
    EXPECT_FALSE(inactive.active);
    EXPECT_EQ(inactive.substep_budget, 1);
    EXPECT_EQ(inactive.recovery_budget, 1);
}

TEST(FixedStepGrid, StepBelowTimeResolutionTerminates) {
    SimulationOptions options = grid_options(1e-14, 2000.0);
    options.tstart = 1000.0;
    options.dt_min = 1e-14;
    FixedStepGrid grid = FixedStepGrid::start(options);
    EXPECT_DOUBLE_EQ(grid.next_point, 2000.0);  // t + h is not after t

    grid.next_point = 500.0;
    grid.advance(1000.0);
    EXPECT_DOUBLE_EQ(grid.next_point, 2000.0);
}

// Walking the grid as a run does ends every step on tstart + k * h, bit for bit, however far
// from zero the run lies, and the last on tstop itself: no sliver step, no step past it.
TEST(FixedStepGrid, StepsEndOnIndexedPointsAndTheLastOnTstop) {
    struct Case {
        double t_start, t_stop, h;
        int steps;
    };
    for (const Case c : {Case{0.0, 1e-4, 1e-6, 100}, Case{0.0, 1e-4, 3e-6, 34}, Case{0.0, 0.3, 0.1, 3},
                         Case{1.0, 1.0 + 1e-4, 1e-6, 100}, Case{1e3, 1e3 + 1e-4, 1e-6, 100},
                         Case{1e3, 1e3 + 1e-4, 7e-7, 143}, Case{-5e-4, 5e-4, 1e-5, 100}}) {
        SimulationOptions options = grid_options(c.h, c.t_stop);
        options.tstart = c.t_start;
        FixedStepGrid grid = FixedStepGrid::start(options);
        double t = c.t_start;
        int steps = 0;
        while (t < c.t_stop && steps <= c.steps) {
            t = grid.step_end(t, grid.step_from(t, grid.h));
            EXPECT_TRUE(grid.finish_step(t));
            ++steps;
            if (t < c.t_stop) {
                EXPECT_EQ(t, c.t_start + steps * c.h) << c.t_start << " " << steps;
            }
        }
        EXPECT_EQ(steps, c.steps) << c.t_start << " " << c.h;
        EXPECT_EQ(t, c.t_stop) << c.t_start << " " << c.h;
    }
}

TEST(FixedStepGrid, AnEndlessRunStaysOnTheGrid) {
    SimulationOptions options = grid_options(1e-6, std::numeric_limits<double>::infinity());
    FixedStepGrid grid = FixedStepGrid::start(options);
    double t = 0.0;
    for (int k = 1; k <= 1000; ++k) {
        t = grid.step_end(t, grid.step_from(t, grid.h));
        ASSERT_EQ(t, k * 1e-6) << k;
    }
}
