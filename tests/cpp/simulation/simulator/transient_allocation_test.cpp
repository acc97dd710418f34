#include <gtest/gtest.h>

#include <cstddef>
#include <numbers>
#include <string>
#include <vector>

#include "simulation/heap_counter.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace {

using namespace tarvex::v1;

constexpr double switching_frequency = 1e5;
constexpr int warm_up_samples = 500;

// 48 V into a half-duty synchronous buck (two PWM-driven switches in antiphase, LC filter,
// 5 Ω load), its output watched by a voltage probe: piecewise linear, so the segment path
// steps it. With a diode held forward by its own 5 V source and 1 kΩ, the Newton path steps
// it instead; the diode stays on, so every factorisation after the first reuses its pivots.
Circuit synchronous_buck(bool with_diode, double g_off = 1e-9) {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    const int gate_high = circuit.add_node("gate_high");
    const int gate_low = circuit.add_node("gate_low");
    circuit.add_voltage_source("Vin", in, -1, 48.0);
    PWMParams gate;
    gate.v_high = 10.0;
    gate.frequency = switching_frequency;
    gate.duty = 0.5;
    circuit.add_pwm_voltage_source("Vgate_high", gate_high, -1, gate);
    gate.phase = std::numbers::pi;
    circuit.add_pwm_voltage_source("Vgate_low", gate_low, -1, gate);
    circuit.add_switch("S_high", in, sw, false, 1e3, g_off);
    circuit.add_switch("S_low", sw, -1, false, 1e3, g_off);
    circuit.bind_switch_driver("Vgate_high", "S_high");
    circuit.bind_switch_driver("Vgate_low", "S_low");
    circuit.add_inductor("L1", sw, out, 100e-6);
    circuit.add_capacitor("C1", out, -1, 100e-6);
    circuit.add_resistor("Rload", out, -1, 5.0);
    circuit.add_virtual_component("voltage_probe", "Vout", {out, -1});
    if (with_diode) {
        const int bias = circuit.add_node("bias");
        const int anode = circuit.add_node("anode");
        circuit.add_voltage_source("Vbias", bias, -1, 5.0);
        circuit.add_resistor("Rbias", bias, anode, 1e3);
        circuit.add_diode("D1", anode, -1);
    }
    return circuit;
}

// The buck of the examples: a PWM-driven switch and a free-wheeling diode that commutates
// every period, so the Newton path refactors through changing pivots.
Circuit diode_buck() {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int gate = circuit.add_node("gate");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    circuit.add_voltage_source("Vin", in, -1, 48.0);
    PWMParams pwm;
    pwm.v_high = 10.0;
    pwm.frequency = switching_frequency;
    pwm.duty = 0.5;
    circuit.add_pwm_voltage_source("Vgate", gate, -1, pwm);
    circuit.add_switch("S1", in, sw, false, 1e3, 1e-9);
    circuit.bind_switch_driver("Vgate", "S1");
    circuit.add_diode("D1", -1, sw);
    circuit.add_inductor("L1", sw, out, 100e-6);
    circuit.add_capacitor("C1", out, -1, 100e-6);
    circuit.add_resistor("Rload", out, -1, 5.0);
    circuit.add_virtual_component("voltage_probe", "Vout", {out, -1});
    return circuit;
}

// A 20-section RC ladder behind a 1 V source, its last node probed: no switch, so the run
// keeps the default linear-solver stack (SparseLU).
Circuit rc_ladder() {
    Circuit circuit;
    int previous = circuit.add_node("in");
    circuit.add_voltage_source("Vin", previous, -1, 1.0);
    for (int k = 0; k < 20; ++k) {
        const int node = circuit.add_node(k == 19 ? "out" : "n" + std::to_string(k));
        circuit.add_resistor("R" + std::to_string(k), previous, node, 100.0);
        circuit.add_capacitor("C" + std::to_string(k), node, -1, 1e-7);
        previous = node;
    }
    circuit.add_virtual_component("voltage_probe", "Vout", {previous, -1});
    return circuit;
}

// 10 A into a 1 Ω resistor whose resistance follows its temperature (0.5 K/W, 0.02 J/K,
// 0.004 /K), its node probed: its conductance changes at every step, so the default stack
// (SparseLU) refactors at every step.
Circuit heating_resistor() {
    Circuit circuit;
    const int out = circuit.add_node("out");
    circuit.add_current_source("I1", -1, out, 10.0);
    circuit.add_resistor("R1", out, -1, 1.0);
    circuit.add_virtual_component("voltage_probe", "Vout", {out, -1});
    return circuit;
}

void heat_the_resistor(SimulationOptions& options) {
    options.thermal.enable = true;
    ThermalDeviceConfig network;
    network.rth = 0.5;
    network.cth = 0.02;
    network.alpha = 0.004;
    options.thermal_devices["R1"] = network;
}

enum class Path { Segment, Newton };

struct Case {
    const char* name;
    Circuit (*build)();
    Path path;
    Integrator integrator;
    TransientStepMode mode = TransientStepMode::Fixed;
    void (*configure)(SimulationOptions&) = nullptr;
};

Circuit switched_buck() { return synchronous_buck(false); }
Circuit switched_buck_with_diode() { return synchronous_buck(true); }
// Switches that conduct nothing when off, and 10 mA more into the output from a current
// source: every switching checks that the source keeps its path.
Circuit switched_buck_without_off_conductance() {
    Circuit circuit = synchronous_buck(false, 0.0);
    circuit.add_current_source("Iout", -1, circuit.get_node("out"), 0.01);
    return circuit;
}

// Every emitted sample stores one copy of the state in the result; past warm-up a step
// allocates nothing else, whichever path solves it. The last step, cut short to end on
// tstop, is a step of its own length and left out.
TEST(TransientAllocations, AcceptedStepsAllocateOnlyTheStoredSample) {
    if (!tarvex::testing::heap_allocations_counted()) {
        GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
    }
    const Case cases[] = {
        {"segment path", switched_buck, Path::Segment, Integrator::BDF1},
        {"segment path on the default stack", rc_ladder, Path::Segment, Integrator::Trapezoidal},
        {"switches without off conductance", switched_buck_without_off_conductance, Path::Segment,
         Integrator::BDF1},
        {"Newton path", switched_buck_with_diode, Path::Newton, Integrator::BDF1},
        {"two-stage Newton steps", switched_buck_with_diode, Path::Newton, Integrator::TRBDF2},
        {"commutating diode", diode_buck, Path::Newton, Integrator::BDF1},
        // Error-controlled steps restart their error history at every switching edge.
        {"commutating diode, variable steps", diode_buck, Path::Newton, Integrator::BDF1, TransientStepMode::Variable},
        {"conductance following its temperature", heating_resistor, Path::Segment, Integrator::BDF1,
         TransientStepMode::Fixed, heat_the_resistor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Circuit circuit = c.build();
        SimulationOptions options;
        const bool variable = c.mode == TransientStepMode::Variable;
        options.tstop = (variable ? 150.0 : 30.0) / switching_frequency;
        options.dt = 1e-7;
        options.set_step_mode(c.mode);
        // Each step clipped onto a source edge adds a record to the retry trace, a result
        // stored like the sample; without the trace the steps themselves are left.
        options.fallback_policy.trace_retries = !variable;
        options.integrator = c.integrator;
        options.newton_options.max_iterations = 60;
        if (c.configure != nullptr) {
            c.configure(options);
        }
        Simulator simulator(circuit, options);

        int samples = 0;
        int counted = 0;
        std::size_t at_warm_up = 0;
        std::size_t at_last = 0;
        SimulationResult result;
        tarvex::testing::count_heap_allocations([&] {
            result = simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()),
                                             [&](double t, const Eigen::VectorXd&) {
                                                 ++samples;
                                                 if (samples == warm_up_samples) {
                                                     at_warm_up = tarvex::testing::heap_allocations_so_far();
                                                 }
                                                 if (samples > warm_up_samples && t < options.tstop - 0.5 * options.dt) {
                                                     at_last = tarvex::testing::heap_allocations_so_far();
                                                     ++counted;
                                                 }
                                             });
        });

        ASSERT_TRUE(result.success) << result.message;
        ASSERT_GT(samples, 4 * warm_up_samples);
        if (variable) {
            // A run of unknown length grows its stored series (states, times, channels) by
            // doubling: a handful of allocations per series over the whole run, nothing per step.
            EXPECT_GE(at_last - at_warm_up, static_cast<std::size_t>(counted));
            EXPECT_LE(at_last - at_warm_up, static_cast<std::size_t>(counted + counted / 100));
        } else {
            EXPECT_EQ(at_last - at_warm_up, static_cast<std::size_t>(counted));
        }
        const BackendTelemetry& telemetry = result.backend_telemetry;
        if (c.path == Path::Newton) {
            EXPECT_EQ(telemetry.state_space_primary_steps, 0);
        } else {
            EXPECT_EQ(telemetry.dae_fallback_steps, 0);
        }
        if (c.build == switched_buck) {
            // The topology changes twice a period, and each change refactorises.
            EXPECT_GE(telemetry.linear_factor_cache_misses, 2 * 30);
        }
        // The probe's channel, written into reused entries, still reads the output node.
        const std::vector<double>& probe = result.virtual_channels.at("Vout");
        ASSERT_EQ(probe.size(), result.states.size());
        const int out = circuit.get_node("out");
        for (std::size_t k = 0; k < probe.size(); k += 97) {
            EXPECT_DOUBLE_EQ(probe[k], result.states[k][out]) << k;
        }
    }
}

// A run that keeps no output hands every sample to its callback and allocates nothing for
// it: past warm-up no step allocates at all, however long the run. The result holds the
// last two samples, their probe values with them.
TEST(TransientAllocations, ARunThatKeepsNoOutputAllocatesNothingPerSample) {
    if (!tarvex::testing::heap_allocations_counted()) {
        GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
    }
    for (Circuit (*build)() : {switched_buck, diode_buck}) {
        Circuit circuit = build();
        SimulationOptions options;
        options.tstop = 30.0 / switching_frequency;
        options.dt = 1e-7;
        options.set_step_mode(TransientStepMode::Fixed);
        options.fallback_policy.trace_retries = false;
        Simulator simulator(circuit, options);
        simulator.keep_output = false;
        simulator.record_edge_states = false;

        const int out = circuit.get_node("out");
        std::vector<double> times;
        std::vector<double> outputs;
        times.reserve(4000);
        outputs.reserve(4000);
        std::size_t at_warm_up = 0;
        std::size_t at_last = 0;
        SimulationResult result;
        tarvex::testing::count_heap_allocations([&] {
            result = simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()),
                                             [&](double t, const Eigen::VectorXd& x) {
                                                 times.push_back(t);
                                                 outputs.push_back(x[out]);
                                                 if (times.size() == warm_up_samples) {
                                                     at_warm_up = tarvex::testing::heap_allocations_so_far();
                                                 }
                                                 at_last = tarvex::testing::heap_allocations_so_far();
                                             });
        });

        ASSERT_TRUE(result.success) << result.message;
        ASSERT_EQ(times.size(), 3001u);
        EXPECT_EQ(at_last, at_warm_up);
        ASSERT_EQ(result.time.size(), 2u);
        ASSERT_EQ(result.states.size(), 2u);
        EXPECT_EQ(result.time, (std::vector<double>{times[2999], times[3000]}));
        EXPECT_EQ(result.states.back()[out], outputs.back());
        EXPECT_EQ(result.virtual_channels.at("Vout"), (std::vector<double>{outputs[2999], outputs[3000]}));
    }
}

}  // namespace
