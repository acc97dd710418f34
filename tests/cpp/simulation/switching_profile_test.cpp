/*
 * Tests how adapt_options_to_circuit rewrites SimulationOptions from what a circuit holds: a
 * switch device brings derived step bounds, TRBDF2, more retries and Newton iterations, unless
 * fallback is disabled or fixed stepping was chosen. A PWM generator or PWM source sets the step
 * ceiling and control sample time from its period. take_switching_census,
 * variable_stepping_in_effect and effective_control_sample_time are checked along the way. Each
 * test builds fresh options, so the defaults of SimulationOptions are the baseline every
 * expectation compares against.
 */
#include <gtest/gtest.h>

#include "tarvex/simulation/stepping/switching_profile.hpp"

using namespace tarvex::v1;

namespace {

// One node "a" and the one branch of V1, which is what the num_nodes and num_branches checks of 1
// expect; D1 is the single device the switching census counts.
Circuit resistive_circuit() {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_voltage_source("V1", a, -1, 5.0);
    circuit.add_resistor("R1", a, -1, 10.0);
    circuit.add_diode("D1", a, -1);
    return circuit;
}

}  // namespace

TEST(SwitchingProfile, CircuitsWithoutSwitchesKeepTheirOptions) {
    Circuit circuit = resistive_circuit();
    SimulationOptions options;
    adapt_options_to_circuit(options, circuit);
    const SimulationOptions defaults;
    EXPECT_EQ(options.integrator, defaults.integrator);
    EXPECT_EQ(options.max_step_retries, defaults.max_step_retries);
    EXPECT_EQ(options.newton_options.max_iterations, defaults.newton_options.max_iterations);
    EXPECT_DOUBLE_EQ(options.dt_max, defaults.dt_max);
    EXPECT_EQ(options.newton_options.num_nodes, 1);
    EXPECT_EQ(options.newton_options.num_branches, 1);
    EXPECT_EQ(take_switching_census(circuit).switching_devices, 1);
}

// The expected floor 5e-9 is 0.005 × 1e-6, the same floor-to-dt ratio the next test checks against
// options.dt.
TEST(SwitchingProfile, AnIdealSwitchDerivesStepBoundsFromDt) {
    Circuit circuit = resistive_circuit();
    circuit.add_switch("S1", 0, -1);
    SimulationOptions options;
    adapt_options_to_circuit(options, circuit);
    EXPECT_DOUBLE_EQ(options.dt_max, 1e-6);
    EXPECT_DOUBLE_EQ(options.dt_min, 5e-9);
    EXPECT_DOUBLE_EQ(options.timestep_config.dt_min, 5e-9);
    EXPECT_DOUBLE_EQ(options.timestep_config.dt_max, 1e-6);
    EXPECT_EQ(options.integrator, Integrator::TRBDF2);
    EXPECT_EQ(options.max_step_retries, 12);
    EXPECT_EQ(options.newton_options.max_iterations, 120);
    EXPECT_TRUE(options.newton_options.enable_trust_region);
    EXPECT_TRUE(options.enable_bdf_order_control);
    EXPECT_EQ(options.fallback_policy.gmin_retry_threshold, 1);
}

// A user dt_max is kept as given, while the step controller's ceiling is 20 dt raised to at least
// 1e-4 and then capped by that user value.
TEST(SwitchingProfile, UserStepBoundsAndPwmGeneratorProfiles) {
    Circuit with_switch = resistive_circuit();
    with_switch.add_switch("S1", 0, -1);
    SimulationOptions options;
    options.dt_max = 2e-3;
    adapt_options_to_circuit(options, with_switch);
    EXPECT_DOUBLE_EQ(options.dt_max, 2e-3);
    EXPECT_DOUBLE_EQ(options.dt_min, 0.005 * options.dt);
    EXPECT_DOUBLE_EQ(options.timestep_config.dt_max, std::min(2e-3, std::max(20 * options.dt, 1e-4)));

    // A ceiling below dt: the floor stays below it and the run's steps stay variable.
    SimulationOptions short_steps;
    // With the ceiling below dt, the floor scales from the ceiling instead (0.005 × 5e-9 =
    // 2.5e-11), so floor and ceiling stay ordered and stepping stays variable.
    short_steps.dt_max = 5e-9;
    adapt_options_to_circuit(short_steps, with_switch);
    EXPECT_DOUBLE_EQ(short_steps.dt_min, 0.005 * 5e-9);
    EXPECT_TRUE(variable_stepping_in_effect(short_steps));

    // The generator's frequency 1e4 Hz gives a 1e-4 s period, which sets the controller ceiling
    // and the control sample time and is also written back into the circuit.
    Circuit with_generator = resistive_circuit();
    with_generator.add_virtual_component("pwm_generator", "PWM1", {0, -1}, {{"frequency", 1e4}});
    SimulationOptions generated;
    adapt_options_to_circuit(generated, with_generator);
    EXPECT_DOUBLE_EQ(generated.dt_max, 1e-3);  // no switch device: bounds are not derived
    EXPECT_DOUBLE_EQ(generated.timestep_config.dt_max, 1e-4);
    EXPECT_DOUBLE_EQ(generated.control_sample_time, 1e-4);
    EXPECT_DOUBLE_EQ(with_generator.control_sample_period, 1e-4);
}

// With allow_fallback off, the switch no longer brings in TRBDF2, and neither the solver order nor
// the 50 Newton iterations are raised.
TEST(SwitchingProfile, NothingWithoutFallback) {
    Circuit circuit = resistive_circuit();
    circuit.add_switch("S1", 0, -1);
    SimulationOptions options;
    options.linear_solver.allow_fallback = false;
    const LinearSolverStackConfig stack = options.linear_solver;
    adapt_options_to_circuit(options, circuit);
    EXPECT_EQ(options.integrator, Integrator::Trapezoidal);
    EXPECT_EQ(options.linear_solver.order, stack.order);
    EXPECT_EQ(options.newton_options.max_iterations, 50);
}

// Fixed mode turns off adaptive steps and BDF order control and leaves dt_max at 1e-3, yet the
// switch still selects TRBDF2.
TEST(SwitchingProfile, ExplicitFixedModeSkipsVariableSettings) {
    Circuit circuit = resistive_circuit();
    circuit.add_switch("S1", 0, -1);
    SimulationOptions options;
    options.set_step_mode(TransientStepMode::Fixed);
    adapt_options_to_circuit(options, circuit);
    EXPECT_FALSE(options.adaptive_timestep);
    EXPECT_FALSE(options.enable_bdf_order_control);
    EXPECT_DOUBLE_EQ(options.dt_max, 1e-3);
    EXPECT_EQ(options.integrator, Integrator::TRBDF2);
}

// One row of the table below: a control mode, a requested sample time and the time expected back.
struct SampleTimeCase {
    ControlUpdateMode mode;
    double sample_time;
    double expected;
};

// The PWM source runs at 2e4 Hz, a 5e-5 s period: Auto with a zero or negative request falls back
// to that period, a positive request wins in Auto and Discrete, and Continuous gives 0 whatever is
// asked. Default options on an empty circuit give 0 too.
TEST(SwitchingProfile, EffectiveControlSampleTime) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_pwm_voltage_source("P1", a, -1, 1.0, 0.0, 2e4, 0.5);
    for (auto c : {SampleTimeCase{ControlUpdateMode::Auto, 0.0, 5e-5}, {ControlUpdateMode::Auto, 1e-3, 1e-3},
                   {ControlUpdateMode::Discrete, 0.0, 1e-6}, {ControlUpdateMode::Discrete, 2e-6, 2e-6},
                   {ControlUpdateMode::Continuous, 1e-3, 0.0}, {ControlUpdateMode::Auto, -1.0, 5e-5}}) {
        SimulationOptions options;
        options.control_mode = c.mode;
        options.control_sample_time = c.sample_time;
        EXPECT_DOUBLE_EQ(effective_control_sample_time(options, circuit), c.expected)
            << static_cast<int>(c.mode) << " " << c.sample_time;
    }
    SimulationOptions options;
    EXPECT_DOUBLE_EQ(effective_control_sample_time(options, Circuit{}), 0.0);
}
