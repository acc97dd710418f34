/*
 * Checks how a Simulator adjusts the options it is given to fit its circuit. A circuit with an
 * ideal switch gets smaller step bounds, TRBDF2, and more retries and Newton iterations, unless
 * linear-solver fallback is off. Construction also derives the control sample time and fills the
 * node and branch counts. It builds the device index, the threshold monitors and the forced-switch
 * records. The adjusted options are handed on to the Newton solver and the step controller.
 * set_options stores options without adjusting them. When the circuit changes after construction,
 * the next analysis redoes this derivation, but options given through set_options stay as they
 * were.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulation/simulator/simulator_test_support.hpp"
#include "simulation/simulator/transient_support.hpp"

using namespace tarvex::v1;
using tarvex::testing::diode_circuit;
using tarvex::testing::RcStep;

namespace {

// A 10 Ω resistor and an ideal switch in parallel from node a to node -1, which every circuit here
// uses as the reference. It is the smallest circuit that triggers the switching profile.
Circuit switch_circuit() {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_resistor("R1", a, -1, 10.0);
    circuit.add_switch("S1", a, -1);
    return circuit;
}

}  // namespace

// With default options, the ideal switch changes the top-level bounds from 1e-12..1e-3 to
// 5e-9..1e-6 and copies them into timestep_config. It also raises the retries from 6 to 12 and
// sets Newton iterations to 120.
TEST(SimulatorConstruction, IdealSwitchGetsTheSwitchingProfile) {
    Circuit circuit = switch_circuit();
    const Simulator simulator(circuit, SimulationOptions{});
    const SimulationOptions& o = simulator.options;
    EXPECT_DOUBLE_EQ(o.dt_max, 1e-6);
    EXPECT_DOUBLE_EQ(o.dt_min, 5e-9);
    EXPECT_DOUBLE_EQ(o.timestep_config.dt_min, 5e-9);
    EXPECT_DOUBLE_EQ(o.timestep_config.dt_max, 1e-6);
    EXPECT_EQ(o.integrator, Integrator::TRBDF2);
    EXPECT_EQ(o.max_step_retries, 12);
    EXPECT_EQ(o.newton_options.max_iterations, 120);
    // The Newton solver and the step-size controller work with the adapted options.
    EXPECT_EQ(simulator.newton_solver.options().max_iterations, 120);
    EXPECT_EQ(simulator.newton_solver.options().num_nodes, 1);
    EXPECT_EQ(simulator.newton_solver.linear_solver().config().order, o.linear_solver.order);
    EXPECT_DOUBLE_EQ(simulator.timestep_controller.config.dt_min, 5e-9);
    EXPECT_DOUBLE_EQ(simulator.timestep_controller.config.dt_max, 1e-6);
    EXPECT_DOUBLE_EQ(simulator.timestep_controller.dt_current, 1e-6);
}

// Two ways the profile is not applied: a circuit with diodes only, and a switch circuit with
// linear-solver fallback off. Either way, only the node and branch counts change.
TEST(SimulatorConstruction, OptionsKeptWithoutASwitchOrWithoutFallback) {
    Circuit diodes = diode_circuit();
    Circuit with_switch = switch_circuit();
    SimulationOptions no_fallback;
    no_fallback.linear_solver.allow_fallback = false;
    // Case holds the circuit by reference, so each simulator is built on the local circuits, while
    // the options are copied into the case.
    struct Case {
        const char* name;
        Circuit& circuit;
        SimulationOptions options;
    };
    for (const Case& c :
         {Case{"diodes only", diodes, SimulationOptions{}}, Case{"no fallback", with_switch, no_fallback}}) {
        const Simulator simulator(c.circuit, c.options);
        const SimulationOptions& o = simulator.options;
        EXPECT_DOUBLE_EQ(o.dt_max, c.options.dt_max) << c.name;
        EXPECT_DOUBLE_EQ(o.dt_min, c.options.dt_min) << c.name;
        EXPECT_EQ(o.integrator, c.options.integrator) << c.name;
        EXPECT_EQ(o.max_step_retries, c.options.max_step_retries) << c.name;
        EXPECT_EQ(o.newton_options.max_iterations, c.options.newton_options.max_iterations) << c.name;
        EXPECT_EQ(o.enable_bdf_order_control, c.options.enable_bdf_order_control) << c.name;
        EXPECT_EQ(o.linear_solver.order, c.options.linear_solver.order) << c.name;
        EXPECT_EQ(o.newton_options.num_nodes, c.circuit.num_nodes()) << c.name;
        EXPECT_EQ(o.newton_options.num_branches, c.circuit.num_branches()) << c.name;
    }
}

struct SampleTimeCase {
    const char* name;
    ControlUpdateMode mode;
    double expected;
};

// The sample time starts at 0 in every case. Discrete mode derives 1e-6. Auto mode takes 5e-5, one
// period of the 20 kHz PWM source. Continuous stays 0. Each value is written both to the simulator
// options and to the circuit.
TEST(SimulatorConstruction, ControlSampleTimeReachesOptionsAndCircuit) {
    for (const SampleTimeCase& c : {SampleTimeCase{"discrete", ControlUpdateMode::Discrete, 1e-6},
                                    {"auto, 20 kHz PWM", ControlUpdateMode::Auto, 5e-5},
                                    {"continuous", ControlUpdateMode::Continuous, 0.0}}) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        circuit.add_pwm_voltage_source("P1", a, -1, 1.0, 0.0, 20e3, 0.5);
        circuit.add_resistor("R1", a, -1, 1.0);
        SimulationOptions options;
        options.control_mode = c.mode;
        options.control_sample_time = 0.0;
        const Simulator simulator(circuit, options);
        EXPECT_DOUBLE_EQ(simulator.options.control_sample_time, c.expected) << c.name;
        EXPECT_DOUBLE_EQ(circuit.control_sample_period, c.expected) << c.name;
    }
}

TEST(SimulatorConstruction, RuntimeModulesAndInitialRunState) {
    Circuit circuit = diode_circuit();
    const Simulator simulator(circuit, SimulationOptions{});
    std::string order;
    for (const RuntimeModuleDescriptor& m : simulator.runtime_modules) {
        // The ternary puts a comma only between ids, so the string lists the modules in the order
        // they are held.
        order += (order.empty() ? "" : ",") + m.id;
    }
    EXPECT_EQ(order, "events_topology,control_mixed_domain,loss_accounting,thermal_coupling,telemetry_channels");
    // A new simulator has resolved its modules, has step path kind 1 labelled "init", segment
    // stepping on, and a transient gmin of 0. All ten service handles are set.
    EXPECT_EQ(simulator.module_resolution.status, RuntimeModuleResolutionStatus::Ok);
    EXPECT_EQ(simulator.last_step_path.kind, 1);
    EXPECT_EQ(simulator.last_step_path.label, "init");
    EXPECT_FALSE(simulator.segment_disabled);
    EXPECT_EQ(simulator.transient_gmin, 0.0);
    EXPECT_TRUE(simulator.services.equation_assembler && simulator.services.nonlinear_solve &&
                simulator.services.segment_model && simulator.services.segment_stepper &&
                simulator.services.linear_solve && simulator.services.event_scheduler &&
                simulator.services.recovery_manager && simulator.services.telemetry_collector &&
                simulator.services.loss && simulator.services.thermal);
}

// The five devices are indexed in the order they were added: V1 0, SW 1, M1 2, Q1 3, S2 4.
TEST(SimulatorConstruction, DeviceTablesMonitorsAndForcedSwitches) {
    Circuit circuit;
    const int g = circuit.add_node("g");
    const int d = circuit.add_node("d");
    circuit.add_voltage_source("V1", g, -1, 1.0);
    circuit.add_vcswitch("SW", g, d, -1, 0.7);
    circuit.add_mosfet("M1", g, d, -1);
    circuit.add_igbt("Q1", g, d, -1);
    circuit.add_switch("S2", d, -1);
    const Simulator simulator(circuit, SimulationOptions{});

    EXPECT_EQ(simulator.device_index.size(), 5U);
    EXPECT_EQ(simulator.device_index.at("M1"), 2U);
    // Only the voltage-controlled switch gets a threshold monitor. last_above starts false before
    // any step, even though V1 holds the control node at 1.0, above the 0.7 threshold.
    ASSERT_EQ(simulator.threshold_monitors.size(), 1U);
    const SwitchThresholdEventMonitor& monitor = simulator.threshold_monitors[0];
    EXPECT_EQ(monitor.name, "SW");
    EXPECT_EQ(monitor.control_node, g);
    EXPECT_EQ(monitor.t1_node, d);
    EXPECT_EQ(monitor.t2_node, -1);
    EXPECT_DOUBLE_EQ(monitor.threshold, 0.7);
    EXPECT_FALSE(monitor.last_above);
    std::vector<std::string> forced;
    // Each record is rendered as name@index:t1,t2. Node d is 1 and the second terminal is the
    // reference, so the three records read SW, M1 and Q1 at indexes 1 to 3. The ideal switch S2
    // and V1 get no record.
    for (const ForcedSwitchRecord& r : simulator.forced_switches) {
        forced.push_back(r.name + "@" + std::to_string(r.device_index) + ":" + std::to_string(r.t1_node) + "," +
                         std::to_string(r.t2_node));
    }
    EXPECT_EQ(forced, (std::vector<std::string>{"SW@1:1,-1", "M1@2:1,-1", "Q1@3:1,-1"}));
}

// The simulator was built with the switching profile, but set_options replaces the options exactly
// as given. The integrator goes back to Trapezoidal, and num_nodes keeps the value in plain
// instead of the circuit's count.
TEST(SimulatorConstruction, SetOptionsTakesTheOptionsAsGiven) {
    Circuit circuit = switch_circuit();
    Simulator simulator(circuit, SimulationOptions{});
    SimulationOptions plain;
    plain.dt_max = 3e-3;
    simulator.set_options(plain);
    EXPECT_DOUBLE_EQ(simulator.options.dt_max, 3e-3);
    EXPECT_EQ(simulator.options.integrator, Integrator::Trapezoidal);
    EXPECT_EQ(simulator.options.newton_options.num_nodes, plain.newton_options.num_nodes);
}

// For each device, a flat energy and an energy surface exclude each other: setting one removes the
// other under the same name, in both directions. The surface is a 2 by 1 by 1 grid with only a
// turn-on table.
TEST(SimulatorConstruction, FlatEnergyAndSurfaceReplaceEachOther) {
    Circuit circuit = switch_circuit();
    Simulator simulator(circuit, SimulationOptions{});
    simulator.set_switching_energy("S1", SwitchingEnergy{1e-6, 2e-6, 0.0});
    EXPECT_EQ(simulator.options.switching_energy.count("S1"), 1U);

    SwitchingEnergySurface3D surface;
    surface.current_axis = {0.0, 10.0};
    surface.voltage_axis = {100.0};
    surface.temperature_axis = {25.0};
    surface.eon_table = {0.0, 1e-3};
    simulator.set_switching_energy_surface("S1", surface);
    EXPECT_EQ(simulator.options.switching_energy.count("S1"), 0U);
    EXPECT_EQ(simulator.options.switching_energy_surfaces.count("S1"), 1U);

    simulator.set_switching_energy("S1", SwitchingEnergy{3e-6, 4e-6, 0.0});
    EXPECT_EQ(simulator.options.switching_energy_surfaces.count("S1"), 0U);
    EXPECT_DOUBLE_EQ(simulator.options.switching_energy.at("S1").eon, 3e-6);
}

// Arguments are step 3, retry 1, time 2e-6, dt 1e-7, reason, status and action. Each one lands
// unchanged in the single appended entry while trace_retries is on, which is the default.
TEST(SimulatorConstruction, FallbackEventsFollowTraceRetries) {
    Circuit circuit = diode_circuit();
    Simulator simulator(circuit, SimulationOptions{});
    SimulationResult result;
    simulator.record_fallback_event(result, 3, 1, 2e-6, 1e-7, FallbackReasonCode::LTERejection,
                                    SolverStatus::MaxIterationsReached, "retry");
    ASSERT_EQ(result.fallback_trace.size(), 1U);
    const FallbackTraceEntry& entry = result.fallback_trace[0];
    EXPECT_EQ(entry.step_index, 3);
    EXPECT_EQ(entry.retry_index, 1);
    EXPECT_DOUBLE_EQ(entry.time, 2e-6);
    EXPECT_DOUBLE_EQ(entry.dt, 1e-7);
    EXPECT_EQ(entry.reason, FallbackReasonCode::LTERejection);
    EXPECT_EQ(entry.solver_status, SolverStatus::MaxIterationsReached);
    EXPECT_EQ(entry.action, "retry");

    SimulationOptions quiet = simulator.options;
    quiet.fallback_policy.trace_retries = false;
    simulator.set_options(quiet);
    // With trace_retries off, the call appends nothing, so the trace still holds only the first
    // entry.
    simulator.record_fallback_event(result, 4, 0, 3e-6, 1e-7, FallbackReasonCode::NewtonFailure,
                                    SolverStatus::Success, "again");
    EXPECT_EQ(result.fallback_trace.size(), 1U);
}

namespace {

// A resistor on a node: no switch, so construction adapts nothing but the sizes.
Circuit resistor_circuit() {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_resistor("R1", a, -1, 10.0);
    return circuit;
}

// Adds a voltage-controlled switch on a new node, with its control on another.
void add_vcswitch(Circuit& circuit) {
    // Node a is 0, b is 1 and ctl is 2, giving three nodes. R2 links a to b and becomes device 2,
    // after R1 and W1.
    const int b = circuit.add_node("b");
    circuit.add_vcswitch("W1", circuit.add_node("ctl"), b, -1, 1.0);
    circuit.add_resistor("R2", circuit.get_node("a"), b, 10.0);
}

}  // namespace

// A circuit finished after its simulator was built: the next analysis adapts the options to
// it as construction adapts them, and rebuilds the tables, keeping the switching energies
// set in between.
TEST(SimulatorConstruction, AnAnalysisAdaptsToTheCircuitAsItIsThen) {
    // The energy for W1 is set before W1 exists, and it must survive the rebuild. Until then the
    // simulator keeps the resistor-only options: Trapezoidal and no monitors.
    Circuit circuit = resistor_circuit();
    Simulator simulator(circuit, SimulationOptions{});
    EXPECT_EQ(simulator.options.integrator, Integrator::Trapezoidal);
    simulator.set_switching_energy("W1", SwitchingEnergy{1e-6, 2e-6, 0.0});
    add_vcswitch(circuit);
    // Nothing is derived until an analysis starts.
    EXPECT_TRUE(simulator.threshold_monitors.empty());

    // The DC analysis is the first to see the finished circuit. Afterwards the options, the solver
    // limits, the controller bounds and the tables all match a simulator built on an identical
    // finished circuit.
    ASSERT_TRUE(simulator.dc_operating_point().success);
    Circuit fresh = resistor_circuit();
    add_vcswitch(fresh);
    const Simulator built_after(fresh, SimulationOptions{});
    const SimulationOptions& o = simulator.options;
    EXPECT_EQ(o.integrator, Integrator::TRBDF2);
    EXPECT_DOUBLE_EQ(o.dt_max, built_after.options.dt_max);
    EXPECT_DOUBLE_EQ(o.dt_min, built_after.options.dt_min);
    EXPECT_EQ(o.newton_options.num_nodes, 3);
    EXPECT_EQ(simulator.newton_solver.options().num_nodes, 3);
    EXPECT_EQ(simulator.newton_solver.options().max_iterations, built_after.newton_solver.options().max_iterations);
    EXPECT_DOUBLE_EQ(simulator.timestep_controller.config.dt_max, built_after.timestep_controller.config.dt_max);
    ASSERT_EQ(simulator.threshold_monitors.size(), 1U);
    EXPECT_EQ(simulator.threshold_monitors[0].name, "W1");
    ASSERT_EQ(simulator.forced_switches.size(), 1U);
    EXPECT_EQ(simulator.device_index.at("R2"), 2U);
    ASSERT_EQ(o.switching_energy.count("W1"), 1U);
    EXPECT_DOUBLE_EQ(o.switching_energy.at("W1").eoff, 2e-6);
}

// Options set after construction stay as set when the circuit changes afterwards; the
// tables and the solver's sizes still follow the circuit.
TEST(SimulatorConstruction, OptionsSetAfterConstructionStayAsSetWhenTheCircuitChanges) {
    // The options come from set_options before the circuit changes, so the rebuild at the next
    // analysis leaves them as given. Only the solver's own sizes, three nodes and no branches, and
    // the monitor table follow the circuit.
    Circuit circuit = resistor_circuit();
    Simulator simulator(circuit, SimulationOptions{});
    SimulationOptions plain;
    plain.dt_max = 3e-3;
    simulator.set_options(plain);
    add_vcswitch(circuit);

    ASSERT_TRUE(simulator.dc_operating_point().success);
    EXPECT_EQ(simulator.options.integrator, Integrator::Trapezoidal);
    EXPECT_DOUBLE_EQ(simulator.options.dt_max, 3e-3);
    EXPECT_EQ(simulator.options.newton_options.num_nodes, plain.newton_options.num_nodes);
    EXPECT_EQ(simulator.newton_solver.options().num_nodes, 3);
    EXPECT_EQ(simulator.newton_solver.options().num_branches, 0);
    ASSERT_EQ(simulator.threshold_monitors.size(), 1U);
}

// An RC whose switch and PWM gate were added after its simulator was built runs as on a
// simulator built afterwards, state for state: both follow the gate's edges.
TEST(SimulatorConstruction, ARunOnACircuitFinishedLaterMatchesASimulatorBuiltOnIt) {
    // Adds an ideal switch from out to the reference, a 1 kHz PWM source on a new node g, and a
    // binding that makes Vg drive S1. The same lambda is applied to both circuits so they end up
    // identical.
    const auto add_gate = [](Circuit& circuit) {
        circuit.add_switch("S1", circuit.get_node("out"), -1, false, 1e-3, 1e-9);
        circuit.add_pwm_voltage_source("Vg", circuit.add_node("g"), -1, 10.0, 0.0, 1e3, 0.3);
        circuit.bind_switch_driver("Vg", "S1");
    };
    SimulationOptions options;
    options.tstop = 2e-3;
    RcStep early;
    Simulator built_early(early.circuit, options);
    add_gate(early.circuit);
    RcStep late;
    add_gate(late.circuit);
    Simulator built_late(late.circuit, options);
    // Both runs start from a zero state over 2 ms. The time grids are compared first and then
    // every state vector exactly, with the sample time reported on the first mismatch.
    const SimulationResult result = built_early.run_transient(early.zero_state());
    const SimulationResult reference = built_late.run_transient(late.zero_state());
    ASSERT_TRUE(result.success) << result.message;
    ASSERT_TRUE(reference.success) << reference.message;
    EXPECT_EQ(result.time, reference.time);
    ASSERT_EQ(result.states.size(), reference.states.size());
    for (std::size_t k = 0; k < result.states.size(); ++k) {
        ASSERT_EQ(result.states[k], reference.states[k]) << result.time[k];
    }
}
