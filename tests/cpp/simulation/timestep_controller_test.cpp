#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvex/simulation/stepping/advanced_timestep_controller.hpp"
#include "tarvex/simulation/stepping/run_step_bounds.hpp"
#include "tarvex/simulation/stepping/step_size_decision.hpp"

using namespace tarvex::v1;

namespace {

// Defaults: safety 0.9, growth 2, shrink 0.5, k_p 0.075, k_i 0.175, Newton target 5 in
// [2, 15] with gain 0.3, rate limits 2 and 0.25, weights 0.7 and 0.3. The error handed to
// the controller is already a ratio to its tolerance.
AdvancedTimestepController unit_controller(double dt = 1e-6) {
    AdvancedTimestepConfig c;
    c.error_tolerance = 1.0;
    c.dt_initial = dt;
    return AdvancedTimestepController(c);
}

}  // namespace

TEST(AdvancedTimestepController, AcceptedProposals) {
    const double ulp_above_one = std::nextafter(1.0, 2.0);
    struct Case {
        const char* name;
        double err;
        int iterations;
        double factor;  // expected dt_new / dt_current
    };
    const Case cases[] = {
        // f = growth 2 for a negligible error; g = 1 + gain at or below the minimum count.
        {"tiny error, few iterations", 0.0, 2, 0.7 * 2.0 + 0.3 * 1.3},
        {"ratio 1, target iterations", 1.0, 5, 0.7 * 0.9 + 0.3 * 1.0},
        {"between min and target", 0.0, 3, 0.7 * 2.0 + 0.3 * (1.0 + 0.3 * 2.0 / 5.0)},
        {"between target and max", 0.0, 10, 0.7 * 2.0 + 0.3 * (1.0 - 0.3 * 5.0 / 10.0)},
        {"at max iterations", 0.0, 15, 0.7 * 2.0 + 0.3 * 0.5},
        // (1/r)^(k_i / (p + 1)) with p = 2.
        {"ratio 0.01", 0.01, 5, 0.7 * std::min(0.9 * std::pow(100.0, 0.175 / 3.0), 2.0) + 0.3},
        // f below shrink_factor is raised to it.
        {"ratio just below one", 1.0 - 1e-12, 15, 0.7 * 0.9 + 0.3 * 0.5},
    };
    for (const Case& c : cases) {
        AdvancedTimestepController controller = unit_controller();
        const TimestepProposal p = controller.compute(c.err, c.iterations, 2);
        EXPECT_TRUE(p.accepted) << c.name;
        EXPECT_NEAR(p.dt, 1e-6 * c.factor, 1e-18) << c.name;
        EXPECT_EQ(controller.rejection_count, 0) << c.name;
        EXPECT_EQ(controller.dt_history_count, 1u) << c.name;
        EXPECT_DOUBLE_EQ(controller.dt_current, 1e-6) << c.name;  // the loop moves it on acceptance
    }
    AdvancedTimestepController controller = unit_controller();
    EXPECT_FALSE(controller.compute(ulp_above_one, 5, 2).accepted);
    EXPECT_FALSE(unit_controller().compute(0.0, 16, 2).accepted);
}

TEST(AdvancedTimestepController, NewtonFeedbackWithIterationBoundsAtTheIntLimits) {
    constexpr int most = std::numeric_limits<int>::max();
    constexpr int least = std::numeric_limits<int>::min();
    struct Case {
        const char* name;
        int target;
        int max_iterations;
        int iterations;
        double g;  // expected Newton factor
    };
    const Case cases[] = {
        {"no iteration limit, negative target", -1, most, 3, 1.0 - 0.3 * 4.0 / (2147483647.0 + 1.0)},
        {"least target", least, 15, 3, 1.0 - 0.3 * (3.0 + 2147483648.0) / (15.0 + 2147483648.0)},
        {"most target", most, most, 3, 1.0 + 0.3 * (2147483647.0 - 3.0) / 2147483647.0},
    };
    for (const Case& c : cases) {
        AdvancedTimestepController controller = unit_controller();
        // Only the Newton factor sets the proposal.
        controller.config.lte_weight = 0.0;
        controller.config.newton_weight = 1.0;
        controller.config.enable_smoothing = false;
        controller.config.target_newton_iterations = c.target;
        controller.config.max_newton_iterations = c.max_iterations;
        const TimestepProposal p = controller.compute(0.0, c.iterations, 2);
        EXPECT_TRUE(p.accepted) << c.name;
        EXPECT_DOUBLE_EQ(p.dt, 1e-6 * c.g) << c.name;
    }
}

TEST(AdvancedTimestepController, ErrorHistoryEntersTheProportionalTerm) {
    AdvancedTimestepController controller = unit_controller();
    controller.compute(0.5, 5, 2);
    EXPECT_DOUBLE_EQ(controller.previous_error, 0.5);
    const double f = 0.9 * std::pow(1.0 / 0.25, 0.175 / 3.0) * std::pow(0.5 / 0.25, 0.075 / 3.0);
    EXPECT_NEAR(controller.compute(0.25, 5, 2).dt, 1e-6 * (0.7 * f + 0.3), 1e-18);
    // The order sets the exponents' denominator p + 1.
    AdvancedTimestepController first_order = unit_controller();
    const double f1 = 0.9 * std::pow(1.0 / 0.5, 0.175 / 2.0);
    EXPECT_NEAR(first_order.compute(0.5, 5, 1).dt, 1e-6 * (0.7 * f1 + 0.3), 1e-18);
    // An order below 0 from a bad order range counts as 0 instead of dividing by zero.
    AdvancedTimestepController bad_order = unit_controller();
    AdvancedTimestepController zero_order = unit_controller();
    EXPECT_DOUBLE_EQ(bad_order.compute(0.5, 5, -1).dt, zero_order.compute(0.5, 5, 0).dt);
}

TEST(AdvancedTimestepController, RejectionsShrinkHarderWhenRepeated) {
    AdvancedTimestepController controller = unit_controller();
    const double expected[] = {0.5e-6, 0.25e-6, 0.125e-6, 0.125e-6 * 0.25, 0.125e-6 * 0.25 * 0.25};
    for (int k = 0; k < 5; ++k) {
        const TimestepProposal p = controller.compute(2.0, 5, 2);
        EXPECT_FALSE(p.accepted);
        EXPECT_NEAR(p.dt, expected[k], 1e-20) << k;
        EXPECT_DOUBLE_EQ(controller.dt_current, p.dt) << k;
        EXPECT_EQ(controller.rejection_count, k + 1);
    }
    EXPECT_EQ(controller.dt_history_count, 0u);
    controller.compute(0.0, 5, 2);
    EXPECT_EQ(controller.rejection_count, 0);

    // Too many Newton iterations reject even a small error, shrinking twice.
    AdvancedTimestepController newton = unit_controller();
    EXPECT_NEAR(newton.compute(0.0, 16, 2).dt, 0.25e-6, 1e-20);
}

TEST(AdvancedTimestepController, SmoothingAndBounds) {
    AdvancedTimestepController fast = unit_controller();
    fast.config.newton_weight = 1.0;  // 0.7 * 2 + 1.3 = 2.7 > max_growth_rate 2
    EXPECT_DOUBLE_EQ(fast.compute(0.0, 2, 2).dt, 2e-6);
    fast.config.enable_smoothing = false;
    EXPECT_NEAR(fast.compute(0.0, 2, 2).dt, 2.7e-6, 1e-18);

    AdvancedTimestepController slow = unit_controller();
    slow.config.lte_weight = 0.1;
    slow.config.newton_weight = 0.1;  // 0.1 * 0.9 + 0.1 * 1 = 0.19 < max_shrink_rate 0.25
    EXPECT_DOUBLE_EQ(slow.compute(1.0, 5, 2).dt, 0.25e-6);

    AdvancedTimestepController bounded = unit_controller();
    bounded.config.dt_max = 1.5e-6;
    EXPECT_DOUBLE_EQ(bounded.compute(0.0, 2, 2).dt, 1.5e-6);
    bounded.config.dt_min = 0.9e-6;
    EXPECT_DOUBLE_EQ(bounded.compute(5.0, 5, 2).dt, 0.9e-6);
}

TEST(AdvancedTimestepController, AlternatingHistoryIsCappedAtItsMean) {
    AdvancedTimestepController controller = unit_controller();
    const double steps[] = {1e-6, 2e-6, 1e-6, 2e-6};
    TimestepProposal p;
    for (double dt : steps) {
        controller.dt_current = dt;
        p = controller.compute(0.0, 5, 2);
    }
    // History 2, 1, 2, 1 (us): two reversals; the mean 1.5 us caps 1.7 * 2 us.
    EXPECT_NEAR(p.dt, 1.5e-6, 1e-18);

    AdvancedTimestepController steady = unit_controller();
    for (double dt : {1e-6, 2e-6, 3e-6, 4e-6}) {
        steady.dt_current = dt;
        p = steady.compute(0.0, 5, 2);
    }
    EXPECT_NEAR(p.dt, 1.7 * 4e-6, 1e-18);

    for (int k = 0; k < 12; ++k) {
        steady.compute(0.0, 5, 2);
    }
    EXPECT_EQ(steady.dt_history_count, AdvancedTimestepController::history_length);
}

TEST(AdvancedTimestepController, ZeroErrorStaysFinite) {
    // The controller takes the error as a ratio; its own tolerance setting plays no part.
    AdvancedTimestepConfig c;
    c.error_tolerance = 0.0;
    AdvancedTimestepController exact(c);
    const TimestepProposal p = exact.compute(0.0, 5, 2);
    EXPECT_TRUE(p.accepted);
    EXPECT_TRUE(std::isfinite(p.dt));
    EXPECT_EQ(exact.previous_error, 0.0);
    AdvancedTimestepController inexact(c);
    EXPECT_TRUE(inexact.compute(1e-20, 5, 2).accepted);

    // A zero current step proposes the floor instead of NaN.
    AdvancedTimestepConfig from_zero;
    from_zero.dt_initial = 0.0;
    AdvancedTimestepController stalled(from_zero);
    EXPECT_DOUBLE_EQ(stalled.compute(0.0, 5, 2).dt, from_zero.dt_min);

    // A target iteration count of 0 reached with a negative minimum does not divide by zero.
    AdvancedTimestepConfig odd;
    odd.min_newton_iterations = -1;
    odd.target_newton_iterations = 0;
    AdvancedTimestepController controller(odd);
    EXPECT_TRUE(std::isfinite(controller.compute(0.0, 0, 2).dt));
}

TEST(AdvancedTimestepController, SeededFromRunOptions) {
    SimulationOptions options;
    options.dt = 2e-6;
    options.dt_min = 1e-9;
    options.dt_max = 5e-5;
    options.timestep_config.dt_initial = 0.0;
    const AdvancedTimestepController controller(options);
    EXPECT_DOUBLE_EQ(controller.config.dt_min, 1e-9);
    EXPECT_DOUBLE_EQ(controller.config.dt_max, 5e-5);
    EXPECT_DOUBLE_EQ(controller.dt_current, 2e-6);
    EXPECT_DOUBLE_EQ(controller.dt_previous, 2e-6);
    EXPECT_DOUBLE_EQ(controller.config.error_tolerance, options.timestep_config.error_tolerance);
    options.timestep_config.dt_initial = 3e-8;
    EXPECT_DOUBLE_EQ(AdvancedTimestepController(options).dt_current, 3e-8);
}

TEST(RunStepBounds, LimitsAndClamp) {
    SimulationOptions options;
    options.dt_min = 1e-9;
    options.dt_max = 1e-5;
    options.tstop = 1e-3;
    AdvancedTimestepConfig c;
    struct LimitCase {
        double shrink;
        double growth;
        bool variable;
        double shrink_limit;
        double growth_limit;
    };
    for (const LimitCase l : {LimitCase{0.5, 2.0, true, 0.5, 2.0},
                              {0.01, 0.5, true, 0.05, 1.0},
                              {3.0, 4.0, true, 1.0, 4.0},
                              {0.01, 4.0, false, 0.5, 2.0}}) {
        c.shrink_factor = l.shrink;
        c.growth_factor = l.growth;
        const RunStepBounds b = RunStepBounds::for_run(options, c, l.variable);
        EXPECT_DOUBLE_EQ(b.shrink_limit, l.shrink_limit) << l.shrink;
        EXPECT_DOUBLE_EQ(b.growth_limit, l.growth_limit) << l.growth;
    }
    const RunStepBounds b = RunStepBounds::for_run(options, c, true);
    struct ClampCase {
        double dt;
        double t;
        double expected;
    };
    for (const ClampCase k : {ClampCase{1e-12, 0.0, 1e-9},
                              {1e-6, 0.0, 1e-6},
                              {1.0, 0.0, 1e-5},
                              {1e-5, 1e-3 - 4e-6, 4e-6},
                              {1e-12, 1e-3 - 1e-10, 1e-10}}) {
        EXPECT_NEAR(b.clamp_variable_step(k.dt, k.t), k.expected, 1e-18) << k.dt << " at " << k.t;
    }
    options.dt_min = 0.0;
    options.dt_max = 0.0;
    const RunStepBounds floor_only = RunStepBounds::for_run(options, c, true);
    EXPECT_DOUBLE_EQ(floor_only.dt_floor, 1e-18);
    EXPECT_DOUBLE_EQ(floor_only.dt_ceiling, 1e-18);
}

TEST(StepSizeDecision, Table) {
    SimulationOptions options;  // dt_min 1e-12, dt_max 1e-3
    options.dt_max = 1e-5;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        SolvedStep step;  // error as a ratio to its tolerance
        bool accepted;
        double next_dt;
    };
    const Case cases[] = {
        {"no estimate", {0.0, 2e-6, -1.0, 3, 2}, true, 2e-6},
        {"NaN estimate", {0.0, 2e-6, nan, 3, 2}, true, 2e-6},
        {"infinite error", {0.0, 2e-6, inf, 3, 2}, true, 2e-6},
        // Tiny error: the controller proposes 0.7 * 2 + 0.3 * 1.4 (gain 0.4 of the power-electronics
        // preset) = 1.82 x; the growth limit 2 lets it through.
        {"accepted", {0.0, 1e-6, 0.0, 2, 2}, true, 1.82e-6},
        // Ratio 1 passes.
        {"at the tolerance", {0.0, 1e-6, 1.0, 5, 2}, true, 1e-6 * (0.7 * 0.9 + 0.3)},
        // Ratio 2: shrink 0.5 x of the controller's current step (1e-6, as seeded); the error asks
        // for no less (0.9 / sqrt(2) = 0.64).
        {"rejected", {0.0, 1e-6, 2.0, 5, 2}, false, 0.5e-6},
        // Ratio 25 asks for 0.9 / 5 of the step, below the controller's halving.
        {"far off", {0.0, 1e-6, 25.0, 5, 2}, false, 0.18e-6},
        // Ratio 1e6 would ask for a thousandth; a retry is cut by a tenth at most.
        {"very far off", {0.0, 1e-6, 1e6, 5, 2}, false, 0.1e-6},
    };
    for (const Case& c : cases) {
        options.dt = 1e-6;
        options.timestep_config.dt_initial = 0.0;
        AdvancedTimestepController controller(options);
        const RunStepBounds bounds = RunStepBounds::for_run(options, controller.config, true);
        const StepSizeDecision d = decide_variable_step(c.step, controller, bounds);
        EXPECT_EQ(d.accepted, c.accepted) << c.name;
        EXPECT_FALSE(d.error_flag) << c.name;
        EXPECT_FALSE(d.floor_accept) << c.name;
        EXPECT_NEAR(d.next_dt, c.next_dt, 1e-18) << c.name;
    }
}

TEST(StepSizeDecision, RetryIsShorterThanTheStepItRepeats) {
    // A step cut short (onto a breakpoint, say) and rejected is retried shorter still, not at
    // the controller's halving of its longer current step.
    SimulationOptions options;
    options.dt = 1e-6;
    options.dt_max = 1e-5;
    options.timestep_config.dt_initial = 0.0;
    AdvancedTimestepController controller(options);
    const RunStepBounds bounds = RunStepBounds::for_run(options, controller.config, true);
    const StepSizeDecision d = decide_variable_step({0.0, 1e-8, 4.0, 3, 2}, controller, bounds);
    EXPECT_FALSE(d.accepted);
    EXPECT_NEAR(d.next_dt, 0.45e-8, 1e-20);
    // A ratio that grows as dt (a first-order error spread over the run) asks for a step
    // 1 / r as long, not 1 / sqrt(r).
    AdvancedTimestepController linear(options);
    const StepSizeDecision first_order = decide_variable_step({0.0, 1e-8, 4.0, 3, 1}, linear, bounds);
    EXPECT_FALSE(first_order.accepted);
    EXPECT_NEAR(first_order.next_dt, 0.225e-8, 1e-20);
}

// Only a step taken at the floor, or short of it (the last before the stop), or as short as
// any step from its start can be (a breakpoint closer than a floor and a split, which a
// retry at the floor would be carried on to), passes without meeting the error test; a
// longer one is retried, at the floor at the least, even when the controller's own proposal
// is already there.
TEST(StepSizeDecision, OnlyAStepTakenAtTheFloorPassesUnchecked) {
    SimulationOptions options;
    options.dt = 1e-6;
    options.dt_min = 5e-9;
    options.timestep_config.dt_initial = 0.0;
    struct Case {
        const char* name;
        double t;
        double dt;
        double shortest;
        bool accepted;
    };
    for (const Case& c : {Case{"six times the floor", 0.0, 30e-9, 0.0, false},
                          {"twice the floor", 0.0, 10e-9, 0.0, false},
                          {"at the floor", 0.0, 5e-9, 0.0, true},
                          {"short of the floor, ending at the stop", options.tstop - 2e-9, 2e-9, 0.0, true},
                          {"onto a breakpoint no step can stop short of", 0.0, 9.568e-9, 9.568e-9, true},
                          {"longer than the shortest step", 0.0, 30e-9, 9.568e-9, false}}) {
        AdvancedTimestepController controller(options);
        controller.dt_current = 5e-9;
        const RunStepBounds bounds = RunStepBounds::for_run(options, controller.config, true);
        SolvedStep step{c.t, c.dt, 50.0, 3, 2};
        step.shortest_dt = c.shortest;
        const StepSizeDecision d = decide_variable_step(step, controller, bounds);
        EXPECT_EQ(d.accepted, c.accepted) << c.name;
        EXPECT_EQ(d.floor_accept, c.accepted) << c.name;
        EXPECT_EQ(d.error_flag, c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_DOUBLE_EQ(d.next_dt, 5e-9) << c.name;
        }
    }
}

TEST(StepSizeDecision, GuardAndFloor) {
    SimulationOptions options;
    options.dt = 1e-6;
    options.timestep_config.dt_initial = 0.0;
    AdvancedTimestepController controller(options);
    RunStepBounds bounds = RunStepBounds::for_run(options, controller.config, true);
    bounds.growth_limit = 1.2;
    const StepSizeDecision grown = decide_variable_step({0.0, 1e-6, 0.0, 2, 2}, controller, bounds);
    EXPECT_NEAR(grown.next_dt, 1.2e-6, 1e-18);

    // A rejection at the step floor is accepted with the error flag set.
    options.dt_min = 1e-6;
    AdvancedTimestepController at_floor(options);
    const RunStepBounds floor_bounds = RunStepBounds::for_run(options, at_floor.config, true);
    const StepSizeDecision d = decide_variable_step({0.0, 1e-6, 4.0, 5, 2}, at_floor, floor_bounds);
    EXPECT_TRUE(d.accepted);
    EXPECT_TRUE(d.error_flag);
    EXPECT_TRUE(d.floor_accept);
    EXPECT_DOUBLE_EQ(d.next_dt, 1e-6);
}
