/*
 * Tests of the simulator's transient run. Each test builds a small circuit, sets
 * SimulationOptions, runs run_transient on a fresh Simulator and checks the SimulationResult: its
 * sample times, its states against closed-form solutions, switch events, virtual channels and
 * telemetry. RcStep supplies an RC step with its exact response. SineSwitchedCell and SeriesRlc
 * add a sine-driven switch and an underdamped RLC discharge. Every test builds its own circuit, so
 * no state is shared between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "simulation/simulator/transient_support.hpp"

using namespace tarvex::v1;
using tarvex::testing::fixed_step_options;
using tarvex::testing::RcStep;

namespace {

// Worst absolute gap between the node's simulated voltage and RcStep's closed form over every
// sample, the start included; an empty result gives 0.
double largest_deviation_from_rc(const SimulationResult& result, int node) {
    double largest = 0.0;
    for (std::size_t k = 0; k < result.time.size(); ++k) {
        largest = std::max(largest, std::abs(result.states[k][node] - RcStep::response(result.time[k])));
    }
    return largest;
}

// A 5 V, 1 kHz sine drives the control node of S1 (threshold 2.5 V), which shorts node d,
// fed from 5 V through 1 kΩ, to ground.
struct SineSwitchedCell {
    Circuit circuit;
    SineSwitchedCell() {
        const int control = circuit.add_node("c");
        const int supply = circuit.add_node("p");
        const int drain = circuit.add_node("d");
        // Sine of 5 V amplitude at 1 kHz: it reaches the 2.5 V threshold where sin = 0.5, at t =
        // 1/12000 s rising and t = 5/12000 s falling.
        circuit.add_sine_voltage_source("VC", control, -1, 5.0, 1e3);
        circuit.add_voltage_source("VP", supply, -1, 5.0);
        circuit.add_resistor("R1", supply, drain, 1e3);
        circuit.add_vcswitch("S1", control, drain, -1, 2.5, 100.0, 1e-6);
    }
};

}  // namespace

// The same RC step is checked under each of the four integrators, with the Direct formulation and
// a fixed 1 µs step.
TEST(TransientLoop, RcStepFollowsTheClosedFormWithEveryIntegrator) {
    struct IntegratorCase {
        const char* name;
        Integrator integrator;
    };
    for (const auto& [name, integrator] : {IntegratorCase{"Trapezoidal", Integrator::Trapezoidal},
                                           {"BDF1", Integrator::BDF1},
                                           {"TRBDF2", Integrator::TRBDF2},
                                           {"SDIRK2", Integrator::SDIRK2}}) {
        RcStep rc;
        SimulationOptions options = fixed_step_options(5e-3, 1e-6);
        options.formulation_mode = FormulationMode::Direct;
        options.integrator = integrator;
        Simulator simulator(rc.circuit, options);
        const SimulationResult result = simulator.run_transient(rc.zero_state());
        ASSERT_TRUE(result.success) << name << ": " << result.message;
        EXPECT_EQ(result.message, "Transient completed") << name;
        // 5e-3 s at 1e-6 s is 5000 steps, plus the start sample, giving 5001.
        EXPECT_EQ(result.time.size(), 5001u) << name;
        EXPECT_EQ(result.states.size(), result.time.size()) << name;
        EXPECT_NEAR(result.time.back(), 5e-3, 1e-15) << name;
        // The 1 mV bound applies at every sample, not only at the end.
        EXPECT_LT(largest_deviation_from_rc(result, rc.out), 1e-3) << name;
    }
}

// 1e-5 is not a multiple of 3e-6, so the run takes three full steps and then a 1e-6 s step that
// lands exactly on the stop time: 4 steps and 5 samples, t = 0 included.
TEST(TransientLoop, FixedRunSamplesTheGridPointsAndTheStopTime) {
    RcStep rc;
    Simulator simulator(rc.circuit, fixed_step_options(1e-5, 3e-6));
    const SimulationResult result = simulator.run_transient(rc.zero_state());
    ASSERT_TRUE(result.success) << result.message;
    const std::vector<double> expected{0.0, 3e-6, 6e-6, 9e-6, 1e-5};
    ASSERT_EQ(result.time.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_NEAR(result.time[k], expected[k], 1e-18) << k;
    }
    EXPECT_EQ(result.total_steps, 4);
    // The output storage is sized for all 5 samples before the run.
    EXPECT_EQ(result.backend_telemetry.reserved_output_samples, 5);
}

TEST(TransientLoop, VariableStepsAreFarFewerAndStayOnTheClosedForm) {
    RcStep fixed_rc;
    Simulator fixed(fixed_rc.circuit, fixed_step_options(5e-3, 1e-6));
    const SimulationResult fixed_result = fixed.run_transient(fixed_rc.zero_state());

    RcStep variable_rc;
    SimulationOptions options;
    options.tstop = 5e-3;
    options.dt = 1e-6;
    options.set_step_mode(TransientStepMode::Variable);
    Simulator variable(variable_rc.circuit, options);
    const SimulationResult variable_result = variable.run_transient(variable_rc.zero_state());

    ASSERT_TRUE(fixed_result.success) << fixed_result.message;
    ASSERT_TRUE(variable_result.success) << variable_result.message;
    // The fixed run takes 5000 steps, so the variable run must use fewer than about 1667.
    EXPECT_LT(variable_result.total_steps * 3, fixed_result.total_steps) << variable_result.total_steps;
    EXPECT_NEAR(variable_result.time.back(), 5e-3, 1e-15);
    EXPECT_LT(largest_deviation_from_rc(variable_result, variable_rc.out), 2e-3);
}

// The bound here is 2 mV, twice the fixed-step bound, because the steps grow long.
TEST(TransientLoop, StepDoublingJudgesEveryStepByItsHalves) {
    // Without an error history every step is checked against the same step halved: the run
    // follows the closed form and lengthens its steps as the charge curve flattens.
    RcStep rc;
    SimulationOptions options;
    options.tstop = 5e-3;
    options.dt = 1e-6;
    options.set_step_mode(TransientStepMode::Variable);
    options.lte_config.method = TimestepMethod::StepDoubling;
    Simulator simulator(rc.circuit, options);
    const SimulationResult result = simulator.run_transient(rc.zero_state());
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_LT(largest_deviation_from_rc(result, rc.out), 2e-3);
    // Sample count; the step checks below read time[n - 3], so it must exceed 3.
    const std::size_t n = result.time.size();
    ASSERT_GT(n, 3u);
    // The late step is taken between n-3 and n-2 because the last step may be cut short to hit
    // tstop. It must be over ten times the second step.
    EXPECT_GT(result.time[n - 2] - result.time[n - 3], 10.0 * (result.time[2] - result.time[1]));
    EXPECT_LT(n, 2000u);
}

TEST(TransientLoop, SwitchEventsOfASineDrivenSwitchAreLocatedInTime) {
    // The run is repeated with events disabled, which must record no events at all.
    for (const bool events : {true, false}) {
        SineSwitchedCell cell;
        SimulationOptions options;
        options.tstop = 5e-4;
        options.dt = 1e-6;
        options.dt_max = 1e-5;
        options.enable_events = events;
        Simulator simulator(cell.circuit, options);
        std::vector<tarvex::v1::SwitchEvent> reported;
        // The run starts from an empty start vector, and the callback collects each reported
        // switch event.
        const SimulationResult result = simulator.run_transient(
            {}, [&](const SwitchEvent& event) { reported.push_back(event); });
        ASSERT_TRUE(result.success) << result.message;
        if (!events) {
            EXPECT_TRUE(result.events.empty());
            continue;
        }
        // Within 5e-4 s the control crosses 2.5 V rising at about 8.3e-5 s and falling at about
        // 4.17e-4 s. The next rise is at 13/12000 s, after tstop, so exactly two events occur.
        ASSERT_EQ(result.events.size(), 2u);
        EXPECT_EQ(result.events[0].type, SimulationEventType::SwitchOn);
        // The 1e-7 s tolerance is a tenth of dt, so the event time must be located inside a step,
        // not rounded to a grid point.
        EXPECT_NEAR(result.events[0].time, 1.0 / 12000.0, 1e-7);
        EXPECT_EQ(result.events[1].type, SimulationEventType::SwitchOff);
        EXPECT_NEAR(result.events[1].time, 5.0 / 12000.0, 1e-7);
        ASSERT_EQ(reported.size(), 2u);
        EXPECT_EQ(reported[0].device_name, "S1");
        EXPECT_TRUE(reported[0].new_state);
        EXPECT_FALSE(reported[1].new_state);
    }
}

TEST(TransientLoop, EveryChannelHoldsOneValuePerSample) {
    RcStep rc;
    const int in = rc.circuit.get_node("in");
    // Probe from the input node to ground (-1); its channel is named after the component.
    rc.circuit.add_virtual_component("voltage_probe", "input_probe", {in, -1});
    SimulationOptions options = fixed_step_options(1e-4, 1e-5);
    Simulator simulator(rc.circuit, options);
    const SimulationResult result = simulator.run_transient(rc.zero_state());
    ASSERT_TRUE(result.success) << result.message;
    // Losses are left enabled here, so R1 gets a loss channel besides the probe.
    EXPECT_TRUE(result.virtual_channels.contains("Ploss(R1)"));
    EXPECT_TRUE(result.virtual_channels.contains("input_probe"));
    for (const auto& [name, series] : result.virtual_channels) {
        // Each channel, loss or probe, must have one value per time sample.
        EXPECT_EQ(series.size(), result.time.size()) << name;
    }
}

// A run reads the components as they are stored when it starts: a block edited in place
// between runs computes by its new type and parameters in the next run.
TEST(TransientLoop, VirtualComponentsEditedBetweenRunsTakeEffect) {
    RcStep rc;
    const int in = rc.circuit.get_node("in");
    // Gain block on the input with gain 2; the table below maps x in [0, 2] onto y in [0, 10].
    rc.circuit.add_virtual_component("gain", "G", {in, -1}, {{"gain", 2.0}});
    rc.circuit.add_virtual_component("lookup_table", "LUT", {in, -1}, {}, {{"x", "[0, 2]"}, {"y", "[0, 10]"}});
    SimulationOptions options = fixed_step_options(1e-4, 1e-5);
    // With losses off, the run writes only the two block channels.
    options.enable_losses = false;
    // Each call builds a new Simulator, so each run reads the circuit's components as they are at
    // that moment.
    const auto last_outputs = [&] {
        Simulator simulator(rc.circuit, options);
        const SimulationResult result = simulator.run_transient(rc.zero_state());
        EXPECT_TRUE(result.success) << result.message;
        return std::pair(result.virtual_channels.at("G").back(), result.virtual_channels.at("LUT").back());
    };
    // The 1 V input: twice it, and half-way along the table.
    EXPECT_EQ(last_outputs(), std::pair(2.0, 5.0));
    // front() is the gain block G and back() the table LUT, in the order they were added.
    VirtualComponent& block = rc.circuit.virtual_component_list.front();
    block.numeric_params["gain"] = 3.0;
    rc.circuit.virtual_component_list.back().metadata["y"] = "[0, 20]";
    // Gain 3 on 1 V gives 3, and the table stretched to [0, 20] gives 10 at x = 1.
    EXPECT_EQ(last_outputs(), std::pair(3.0, 10.0));
    block.type = "voltage_probe";
    // Retyped as a probe, G now outputs the 1 V input itself.
    EXPECT_EQ(last_outputs().first, 1.0);
}

// Without virtual components and with losses disabled, both channel maps stay empty.
TEST(TransientLoop, NoVirtualComponentsAndNoLossesWriteNoChannels) {
    RcStep rc;
    SimulationOptions options = fixed_step_options(1e-4, 1e-5);
    options.enable_losses = false;
    Simulator simulator(rc.circuit, options);
    const SimulationResult result = simulator.run_transient(rc.zero_state());
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_TRUE(result.virtual_channels.empty());
    EXPECT_TRUE(result.virtual_channel_metadata.empty());
}

TEST(TransientLoop, RunTelemetryNamesTheModulesAndTheFormulation) {
    RcStep rc;
    SimulationOptions options = fixed_step_options(1e-5, 1e-6);
    options.formulation_mode = FormulationMode::Direct;
    Simulator simulator(rc.circuit, options);
    const SimulationResult result = simulator.run_transient(rc.zero_state());
    const BackendTelemetry& telemetry = result.backend_telemetry;
    // Five runtime modules, listed in the order the run applies them.
    EXPECT_EQ(telemetry.runtime_module_count, 5);
    EXPECT_EQ(telemetry.runtime_module_order,
              "events_topology,control_mixed_domain,loss_accounting,thermal_coupling,telemetry_channels");
    EXPECT_EQ(telemetry.formulation_mode, "direct");
    // Equals the 10 steps of 1e-5 s at 1e-6 s in the Direct formulation.
    EXPECT_EQ(telemetry.dae_fallback_steps, 10);
    // Zero reallocations shows that the time and state series were sized before the run.
    EXPECT_EQ(telemetry.time_series_reallocations, 0);
    EXPECT_EQ(telemetry.state_series_reallocations, 0);
    EXPECT_GT(telemetry.equation_assemble_system_calls, 0);
    EXPECT_GT(result.newton_iterations_total, 0);
}

namespace {

// 1 µF charged to 5 V discharging through 10 Ω into 1 mH. Unknowns: V(a) (the capacitor),
// V(b) (between resistor and inductor, fixed by the other two), I(L1).
struct SeriesRlc {
    static constexpr double r = 10.0;
    static constexpr double l = 1e-3;
    static constexpr double c = 1e-6;
    static constexpr double v0 = 5.0;
    Circuit circuit;
    // -1 is the ground node used elsewhere in this file; the constructor sets a to the real node.
    int a = -1;

    SeriesRlc() {
        a = circuit.add_node("a");
        const int b = circuit.add_node("b");
        circuit.add_capacitor("C1", a, -1, c);
        circuit.add_resistor("R1", a, b, r);
        circuit.add_inductor("L1", b, -1, l);
    }

    // Capacitor voltage of the underdamped discharge from v0 with no current.
    static double capacitor_voltage(double t) {
        // alpha = 10 / 2e-3 = 5000 s⁻¹, and 1/(lc) = 1e9. wd = sqrt(1e9 - 2.5e7) ≈ 31225 rad/s,
        // which is real, so the discharge oscillates. The sine term makes the slope zero at t = 0,
        // matching zero current.
        const double alpha = r / (2.0 * l);
        const double wd = std::sqrt(1.0 / (l * c) - alpha * alpha);
        return v0 * std::exp(-alpha * t) * (std::cos(wd * t) + alpha / wd * std::sin(wd * t));
    }
};

}  // namespace

// A start state may give an unknown without inertia any value: the first step fixes it from
// the others. Even an absurd one must not swamp, through rounding, the capacitor's 5 V.
TEST(TransientLoop, AnAbsurdValueOfAnUnknownWithoutInertiaDoesNotSwampTheStart) {
    struct Mode {
        const char* name;
        bool fixed;
        Integrator integrator;
        FormulationMode formulation;
        double dt;
        double tolerance;
    };
    // Near 1e20 doubles are 16384 apart, so 1e20 + 5 rounds back to 1e20. Both values are far past
    // the point where the capacitor's 5 V can survive being added to them.
    for (const double absurd : {1e20, 1e100}) {
        // Each mode pairs an integrator, formulation and step with the error bound it must meet.
        // The first-order BDF1 case uses a 1e-7 step and a looser 0.03 bound.
        for (const Mode& m : {Mode{"fixed BDF1", true, Integrator::BDF1, FormulationMode::ProjectedWrapper, 1e-7, 0.03},
                              {"fixed trapezoidal", true, Integrator::Trapezoidal, FormulationMode::ProjectedWrapper,
                               1e-6, 2e-3},
                              {"fixed trapezoidal, direct", true, Integrator::Trapezoidal, FormulationMode::Direct,
                               1e-6, 2e-3},
                              // Within its tolerance: 1 mV and 1e-3 of the capacitor's 5 V.
                              {"variable", false, Integrator::Trapezoidal, FormulationMode::ProjectedWrapper, 1e-6,
                               6e-3}}) {
            SeriesRlc rlc;
            SimulationOptions options;
            options.tstop = 1e-3;
            options.dt = m.dt;
            options.integrator = m.integrator;
            options.formulation_mode = m.formulation;
            options.set_step_mode(m.fixed ? TransientStepMode::Fixed : TransientStepMode::Variable);
            Eigen::VectorXd x0(3);
            // Order is V(a), V(b), I(L1). Only V(b), which has no inertia, gets the absurd value.
            x0 << SeriesRlc::v0, absurd, 0.0;
            const SimulationResult result = Simulator(rlc.circuit, options).run_transient(x0);
            ASSERT_TRUE(result.success) << m.name << " " << absurd << ": " << result.message;
            double worst = 0.0;
            // The loop starts at k = 1, skipping the start sample, which just repeats x0.
            for (std::size_t k = 1; k < result.time.size(); ++k) {
                worst = std::max(worst, std::abs(result.states[k][rlc.a] - SeriesRlc::capacitor_voltage(result.time[k])));
            }
            EXPECT_LT(worst, m.tolerance) << m.name << " " << absurd;
        }
    }
}

// A state beyond what the arithmetic can carry fails the run; the circuit's next analyses
// start afresh.
TEST(TransientLoop, AStartBeyondTheRangeOfDoublesFailsAndLeavesTheCircuitUsable) {
    // The huge value goes into the capacitor voltage (index 0) and then into the inductor current
    // (index 2), both states with inertia.
    for (const int index : {0, 2}) {
        SeriesRlc rlc;
        SimulationOptions options;
        options.tstop = 1e-3;
        options.dt = 1e-6;
        Eigen::VectorXd x0(3);
        x0 << SeriesRlc::v0, 0.0, 0.0;
        // 1e308 is close to the largest double, so ordinary arithmetic on it can overflow.
        x0[index] = 1e308;
        const SimulationResult failed = Simulator(rlc.circuit, options).run_transient(x0);
        EXPECT_FALSE(failed.success) << index;
        EXPECT_FALSE(failed.message.empty()) << index;

        Simulator simulator(rlc.circuit, options);
        // The circuit has no sources, so its operating point is all zeros. A non-zero result would
        // mean the failed run left state behind.
        const DCAnalysisResult dc = simulator.dc_operating_point();
        ASSERT_TRUE(dc.success) << dc.message;
        EXPECT_LT(dc.newton_result.solution.lpNorm<Eigen::Infinity>(), 1e-12);
        // A consistent start: with no current, V(b) = V(a) = 5 V.
        x0 << SeriesRlc::v0, SeriesRlc::v0, 0.0;
        const SimulationResult next = simulator.run_transient(x0);
        ASSERT_TRUE(next.success) << next.message;
        // Only the final sample is compared, within 2 mV of the closed form.
        EXPECT_NEAR(next.states.back()[rlc.a], SeriesRlc::capacitor_voltage(next.time.back()), 2e-3);
    }
}
