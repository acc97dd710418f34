/*
 * Checks that make_robust_transient_options, given a small circuit, the caller's Newton and
 * linear-solver settings, and a start, stop and step, returns transient options in which the step
 * bounds follow the step. The caller's weaker Newton and solver settings are raised to hardened
 * values, while stronger ones are kept. The integration and recovery settings are fixed values.
 * Every test builds its options through robust() over the same divider.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "drivers/transient_options.hpp"

using namespace tarvex::v1;

namespace {

// Two nodes and one branch, the source's, which the Newton options later report as num_nodes 2 and
// num_branches 1; -1 is ground.
Circuit two_nodes_one_branch() {
    Circuit c;
    const int a = c.add_node("a");
    const int b = c.add_node("b");
    c.add_voltage_source("V1", a, -1, 1.0);
    c.add_resistor("R1", a, b, 1.0);
    c.add_resistor("R2", b, -1, 1.0);
    return c;
}

// The window is always 0 to 1e-3 s, so only the step and the caller settings vary.
SimulationOptions robust(double dt, const NewtonOptions& newton = {}, const LinearSolverStackConfig& stack = {}) {
    return make_robust_transient_options(two_nodes_one_branch(), newton, stack, 0.0, 1e-3, dt);
}

}  // namespace

TEST(RobustTransientOptions, StepBoundsFollowTheTimestep) {
    struct Case { double dt, dt_min, dt_max; };
    // dt_min is dt / 100 for 1e-6 and 1e-3, but 1e-9 gives 1e-10, not 1e-11; dt_max stays at 1e-4
    // for both small steps.
    for (const Case c : {Case{1e-6, 1e-8, 1e-4}, Case{1e-3, 1e-5, 0.02}, Case{1e-9, 1e-10, 1e-4}}) {
        const SimulationOptions o = robust(c.dt);
        EXPECT_DOUBLE_EQ(o.timestep_config.dt_min, c.dt_min) << c.dt;
        // The run's own floor, which the simulator holds every step to.
        EXPECT_EQ(o.dt_min, o.timestep_config.dt_min) << c.dt;
        EXPECT_DOUBLE_EQ(o.timestep_config.dt_max, c.dt_max) << c.dt;
        EXPECT_EQ(o.timestep_config.dt_initial, c.dt) << c.dt;
        EXPECT_EQ(o.dt, c.dt);
    }
    // A NaN step still yields the finite bounds of the smallest case.
    const SimulationOptions nan = robust(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(nan.timestep_config.dt_min, 1e-10);
    EXPECT_EQ(nan.timestep_config.dt_max, 1e-4);
}

TEST(RobustTransientOptions, DefaultNewtonOptionsAreHardened) {
    const NewtonOptions n = robust(1e-6).newton_options;
    EXPECT_EQ(n.max_iterations, 120);
    EXPECT_EQ(n.min_damping, 1e-4);
    EXPECT_EQ(n.max_voltage_step, 10.0);
    EXPECT_EQ(n.max_current_step, 20.0);
    EXPECT_TRUE(n.auto_damping && n.enable_limiting && n.enable_trust_region);
    EXPECT_FALSE(n.enable_stall_detection);
    EXPECT_EQ(n.trust_radius, 10.0);
    EXPECT_EQ(n.trust_shrink, 0.5);
    EXPECT_EQ(n.trust_expand, 1.5);
    EXPECT_EQ(n.num_nodes, 2);
    EXPECT_EQ(n.num_branches, 1);
}

// Max_iterations 500 beats the default 120 and stays. Trust_radius 4.0 comes back as 8.0, neither
// the caller's nor the default. Stall detection is forced off even when asked for.
TEST(RobustTransientOptions, StrongerCallerSettingsStayAndNaNStaysNaN) {
    NewtonOptions mine;
    mine.max_iterations = 500;
    mine.trust_radius = 4.0;
    mine.min_damping = std::numeric_limits<double>::quiet_NaN();
    mine.enable_stall_detection = true;
    mine.initial_damping = 0.7;
    const NewtonOptions n = robust(1e-6, mine).newton_options;
    EXPECT_EQ(n.max_iterations, 500);
    EXPECT_EQ(n.trust_radius, 8.0);
    EXPECT_TRUE(std::isnan(n.min_damping));
    EXPECT_FALSE(n.enable_stall_detection);
    EXPECT_EQ(n.initial_damping, 0.7);
}

// The caller's GMRES-only order survives, but fallback and auto-select are forced on and
// size_threshold 5000 drops to 1200.
TEST(RobustTransientOptions, AnOrderOfItsOwnIsKeptButClamped) {
    LinearSolverStackConfig stack;
    stack.order = {LinearSolverKind::GMRES};
    stack.allow_fallback = false;
    stack.auto_select = false;
    stack.size_threshold = 5000;
    const LinearSolverStackConfig hardened = robust(1e-6, {}, stack).linear_solver;
    EXPECT_EQ(hardened.order, std::vector<LinearSolverKind>{LinearSolverKind::GMRES});
    EXPECT_TRUE(hardened.allow_fallback && hardened.auto_select);
    EXPECT_EQ(hardened.size_threshold, 1200);
    EXPECT_EQ(hardened.iterative_config.max_iterations, 300);
    EXPECT_FALSE(hardened.fallback_order.empty());
    // Without a caller order, KLU comes first.
    EXPECT_EQ(robust(1e-6).linear_solver.order.front(), LinearSolverKind::KLU);
}

TEST(RobustTransientOptions, IntegrationAndRecoverySettings) {
    const SimulationOptions o = robust(1e-6);
    EXPECT_EQ(o.integrator, Integrator::TRBDF2);
    EXPECT_TRUE(o.adaptive_timestep);
    EXPECT_EQ(o.step_mode, TransientStepMode::Variable);
    EXPECT_FALSE(o.step_mode_explicit);
    EXPECT_EQ(o.timestep_config.error_tolerance, 0.005);
    EXPECT_EQ(o.lte_config.voltage_tolerance, 0.005);
    EXPECT_EQ(o.lte_config.current_tolerance, 1e-4);
    EXPECT_TRUE(o.enable_bdf_order_control);
    EXPECT_EQ(o.bdf_config.max_order, 2);
    EXPECT_EQ(o.max_step_retries, 12);
    EXPECT_EQ(o.fallback_policy.gmin_retry_threshold, 1);
    EXPECT_EQ(o.fallback_policy.gmin_initial, 1e-8);
    EXPECT_EQ(o.stiffness_config.newton_iter_threshold, 30);
    EXPECT_EQ(o.stiffness_config.stiff_integrator, Integrator::BDF1);
    EXPECT_EQ(o.tstart, 0.0);
    EXPECT_EQ(o.tstop, 1e-3);
}
