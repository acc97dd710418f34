#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "simulation/simulator/simulator_test_support.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;
using tarvex::testing::RecordingNonlinearSolve;

namespace {

constexpr double sine_frequency = 1e3;

// A 1 V, 1 kHz sine drives the control node of S1 (threshold 0.5 V, 100 S on, 1 µS off),
// which switches node d, fed from 1 V through 1 kΩ, to ground.
struct SwitchedCell {
    Circuit circuit;
    int control = -1;
    int drain = -1;

    SwitchedCell() {
        control = circuit.add_node("c");
        const int supply = circuit.add_node("p");
        drain = circuit.add_node("d");
        circuit.add_sine_voltage_source("VC", control, -1, 1.0, sine_frequency);
        circuit.add_voltage_source("VP", supply, -1, 1.0);
        circuit.add_resistor("R1", supply, drain, 1e3);
        circuit.add_vcswitch("S1", control, drain, -1, 0.5, 100.0, 1e-6);
    }
};

// Without fallback the switching profile stays off: the options (and dt_min) are as given.
SimulationOptions bisection_options() {
    SimulationOptions options;
    options.dt_min = 1e-11;
    options.linear_solver.allow_fallback = false;
    return options;
}

Simulator::SwitchMonitor s1_monitor(const SwitchedCell& cell) { return {"S1", cell.control, cell.drain, -1, 0.5}; }

double control_voltage(double t) { return std::sin(2.0 * std::numbers::pi * sine_frequency * t); }

}  // namespace

TEST(SimulatorSwitchEvents, ThresholdCrossingsOfASineAreLocated) {
    struct CrossingCase {
        const char* name;
        double t0;
        double t1;
        double expected;
    };
    for (const CrossingCase& c : {CrossingCase{"rising", 7e-5, 9e-5, 1.0 / 12000.0},
                                  {"falling", 4e-4, 4.2e-4, 5.0 / 12000.0}}) {
        SwitchedCell cell;
        Simulator simulator(cell.circuit, bisection_options());
        // Only the control voltage of the accepted state at t0 matters: the bisection's sign.
        Eigen::VectorXd x0 = Eigen::VectorXd::Zero(cell.circuit.system_size());
        x0[cell.control] = control_voltage(c.t0);
        double event_time = 0.0;
        Eigen::VectorXd event_state;
        ASSERT_TRUE(simulator.find_switch_event_time(s1_monitor(cell), c.t0, c.t1, x0, event_time, event_state))
            << c.name;
        EXPECT_NEAR(event_time, c.expected, 1e-8) << c.name;
        EXPECT_GE(event_time, c.expected) << c.name << ": the right end of the bracket";
        ASSERT_EQ(event_state.size(), cell.circuit.system_size());
        EXPECT_NEAR(event_state[cell.control], control_voltage(event_time), 1e-9) << c.name;
        EXPECT_FALSE(cell.circuit.multistage_active);
    }
}

TEST(SimulatorSwitchEvents, NoEventWithoutAnIntervalOrAWholeStep) {
    SwitchedCell cell;
    Simulator simulator(cell.circuit, bisection_options());
    const auto recorder = RecordingNonlinearSolve::install(simulator);
    const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(cell.circuit.system_size());
    double event_time = -1.0;
    Eigen::VectorXd event_state;
    EXPECT_FALSE(simulator.find_switch_event_time(s1_monitor(cell), 1e-4, 1e-4, x0, event_time, event_state));
    EXPECT_TRUE(recorder->calls.empty());

    // TR-BDF2 solves through the (refusing) service.
    cell.circuit.integrator = Integrator::TRBDF2;
    recorder->refuse_below = 1.0;
    EXPECT_FALSE(simulator.find_switch_event_time(s1_monitor(cell), 7e-5, 9e-5, x0, event_time, event_state));
    EXPECT_EQ(event_time, -1.0);
}

TEST(SimulatorSwitchEvents, ThresholdAtTheLeftEndIsTheEvent) {
    SwitchedCell cell;
    Simulator simulator(cell.circuit, bisection_options());
    Eigen::VectorXd x0 = Eigen::VectorXd::Zero(cell.circuit.system_size());
    x0[cell.control] = 0.5;
    double event_time = 0.0;
    Eigen::VectorXd event_state;
    ASSERT_TRUE(simulator.find_switch_event_time(s1_monitor(cell), 7e-5, 9e-5, x0, event_time, event_state));
    EXPECT_EQ(event_time, 7e-5);
    EXPECT_EQ(event_state, x0);
}

// Bisecting [70, 90] µs around the crossing at 83.3 µs with TR-BDF2 steps: the probes to
// 80 µs and 85 µs succeed, the probe to 82.5 µs (first stage 1.46 µs) is refused. The event
// must come back as the time and the state of one and the same solve: 85 µs.
TEST(SimulatorSwitchEvents, AFailedProbeKeepsTimeAndStateTogether) {
    SwitchedCell cell;
    Simulator simulator(cell.circuit, bisection_options());
    const auto recorder = RecordingNonlinearSolve::install(simulator);
    cell.circuit.integrator = Integrator::TRBDF2;
    recorder->refuse_below = 2e-6;
    const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(cell.circuit.system_size());
    double event_time = 0.0;
    Eigen::VectorXd event_state;
    ASSERT_TRUE(simulator.find_switch_event_time(s1_monitor(cell), 7e-5, 9e-5, x0, event_time, event_state));
    EXPECT_NEAR(event_time, 8.5e-5, 1e-15);
    EXPECT_NEAR(event_state[cell.control], control_voltage(event_time), 1e-9);
    EXPECT_EQ(recorder->calls.size(), 7U) << "whole step and two probes of two stages, one refused stage";
}

TEST(SimulatorSwitchEvents, RecordedEventsCarryVoltageAndConductanceCurrent) {
    SwitchedCell cell;
    Simulator simulator(cell.circuit, bisection_options());
    Eigen::VectorXd x = Eigen::VectorXd::Zero(cell.circuit.system_size());
    x[cell.drain] = 0.25;
    SimulationResult result;
    std::vector<SwitchEvent> seen;
    const auto callback = [&seen](const SwitchEvent& e) { seen.push_back(e); };
    simulator.record_switch_event(s1_monitor(cell), 1e-4, x, true, result, callback);
    simulator.record_switch_event(s1_monitor(cell), 4e-4, x, false, result, callback);
    simulator.record_switch_event(s1_monitor(cell), 5e-4, x, false, result, {});

    ASSERT_EQ(result.events.size(), 3U);
    const SimulationEvent& on = result.events[0];
    EXPECT_EQ(on.type, SimulationEventType::SwitchOn);
    EXPECT_EQ(on.component, "S1");
    EXPECT_EQ(on.description, "S1 on");
    EXPECT_DOUBLE_EQ(on.time, 1e-4);
    EXPECT_DOUBLE_EQ(on.value1, 0.25);
    EXPECT_DOUBLE_EQ(on.value2, 0.25 * 100.0);
    const SimulationEvent& off = result.events[1];
    EXPECT_EQ(off.type, SimulationEventType::SwitchOff);
    EXPECT_EQ(off.description, "S1 off");
    EXPECT_DOUBLE_EQ(off.value2, 0.25 * 1e-6);

    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].device_name, "S1");
    EXPECT_TRUE(seen[0].new_state);
    EXPECT_DOUBLE_EQ(seen[0].current, 25.0);
    EXPECT_FALSE(seen[1].new_state);
    EXPECT_DOUBLE_EQ(seen[1].voltage, 0.25);
}

TEST(SimulatorSwitchEvents, ConductancesByDeviceKind) {
    struct KindCase {
        const char* name;
        double on_current;
        double off_current;
    };
    Circuit circuit;
    const int g = circuit.add_node("g");
    const int d = circuit.add_node("d");
    circuit.add_switch("S", d, -1);
    MOSFET::Params mosfet;
    mosfet.kp = 0.0;
    mosfet.g_off = 0.0;
    circuit.add_mosfet("M", g, d, -1, mosfet);
    IGBT::Params igbt;
    igbt.g_on = 50.0;
    igbt.g_off = 1e-7;
    circuit.add_igbt("Q", g, d, -1, igbt);
    Simulator simulator(circuit, SimulationOptions{});
    Eigen::VectorXd x = Eigen::VectorXd::Zero(circuit.system_size());
    x[d] = 2.0;
    for (const KindCase& c : {KindCase{"S", 2.0 * 1000.0, 2.0 * 1e-9}, {"M", 2.0 * 1e-6, 2.0 * 1e-18},
                              {"Q", 2.0 * 50.0, 2.0 * 1e-7}, {"unknown", 2.0 * 1000.0, 2.0 * 1e-9}}) {
        SimulationResult result;
        const Simulator::SwitchMonitor monitor{c.name, -1, d, -1, 0.0};
        simulator.record_switch_event(monitor, 0.0, x, true, result, {});
        simulator.record_switch_event(monitor, 0.0, x, false, result, {});
        EXPECT_DOUBLE_EQ(result.events[0].value2, c.on_current) << c.name;
        EXPECT_DOUBLE_EQ(result.events[1].value2, c.off_current) << c.name;
    }
}

TEST(SimulatorSwitchEvents, SwitchingEnergyFromSurfaceOrFlatValues) {
    SwitchedCell cell;
    Simulator simulator(cell.circuit, bisection_options());
    // Eon rises linearly with current at 100 V and 25 °C: 1 mJ at 10 A.
    SwitchingEnergySurface3D surface;
    surface.current_axis = {0.0, 10.0};
    surface.voltage_axis = {100.0};
    surface.temperature_axis = {25.0};
    surface.eon_table = {0.0, 1e-3};
    surface.eoff_table = {0.0, 2e-3};
    simulator.set_switching_energy_surface("S1", surface);
    simulator.set_switching_energy("Q9", SwitchingEnergy{3e-6, -1e-6, 0.0});

    EXPECT_DOUBLE_EQ(simulator.resolve_switching_event_energy("S1", true, -100.0, -5.0), 0.5e-3);
    EXPECT_DOUBLE_EQ(simulator.resolve_switching_event_energy("S1", false, 100.0, 5.0), 1e-3);
    EXPECT_DOUBLE_EQ(simulator.resolve_switching_event_energy("Q9", true, 0.0, 0.0), 3e-6);
    EXPECT_DOUBLE_EQ(simulator.resolve_switching_event_energy("Q9", false, 0.0, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(simulator.resolve_switching_event_energy("nobody", true, 100.0, 5.0), 0.0);
}

TEST(SimulatorSwitchEvents, MonitorsAndStatesAreChecked) {
    SwitchedCell cell;
    Simulator simulator(cell.circuit, bisection_options());
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(cell.circuit.system_size());
    SimulationResult result;
    Simulator::SwitchMonitor stray = s1_monitor(cell);
    stray.t1_node = 7;
    EXPECT_EQ(tarvex::testing::thrown_message(
                  [&] { simulator.record_switch_event(stray, 0.0, x, true, result, {}); }),
              "Switch monitor S1 refers to node 7 but the circuit has 3 nodes");
    double event_time = 0.0;
    Eigen::VectorXd event_state;
    EXPECT_EQ(tarvex::testing::thrown_message([&] {
                  simulator.find_switch_event_time(s1_monitor(cell), 0.0, 1e-4, Eigen::VectorXd::Zero(2), event_time,
                                                   event_state);
              }),
              "State vector has 2 entries but the circuit has 5 unknowns");
    EXPECT_TRUE(result.events.empty());
}
