#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <variant>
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

// The control is a capacitor's voltage, which the probes integrate: 1 V charging 1 uF through
// 1 kOhm, from 0.69 ms (the state and its derivative on the charging curve) over a step of
// 10 us to the crossing of 0.5 V at tau ln 2. Each probe steps from the accepted state whose
// histories the circuit holds; a probe from a later point of the bracket with those
// histories found 695 us. Tolerance: the bisection's twelve halvings of the step and the
// trapezoidal rule's phase error over one step of z = dt / tau, (t - t0) z^2 / 12.
TEST(SimulatorSwitchEvents, ACrossingOfAnIntegratedStateIsLocated) {
    constexpr double tau = 1e-3;
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    const int drain = circuit.add_node("d");
    circuit.add_voltage_source("V1", a, -1, 1.0);
    circuit.add_resistor("R1", a, b, 1e3);
    circuit.add_capacitor("C1", b, -1, 1e-6);
    circuit.add_resistor("RL", a, drain, 1e3);
    circuit.add_vcswitch("S1", b, drain, -1, 0.5, 100.0, 1e-6);
    Simulator simulator(circuit, bisection_options());
    const double t0 = 0.69e-3;
    const double v0 = 1.0 - std::exp(-t0 / tau);
    Eigen::VectorXd x0 = Eigen::VectorXd::Zero(circuit.system_size());
    x0[a] = 1.0;
    x0[b] = v0;
    x0[drain] = 1.0;
    circuit.update_history(x0, true);
    std::get<Capacitor>(circuit.devices[circuit.device_index_by_name.at("C1")]).previous_current = (1.0 - v0) / 1e3;
    double event_time = 0.0;
    Eigen::VectorXd event_state;
    ASSERT_TRUE(simulator.find_switch_event_time({"S1", b, drain, -1, 0.5}, t0, t0 + 1e-5, x0, event_time,
                                                 event_state));
    const double expected = tau * std::log(2.0);
    const double z = 1e-5 / tau;
    EXPECT_NEAR(event_time, expected, 1e-5 / 4096.0 + (expected - t0) * z * z / 12.0);
    EXPECT_GE(event_state[b], 0.5) << "the state at the end of the bracket";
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

// Bisecting [70, 90] µs around the crossing at 83.3 µs with TR-BDF2 steps from 70 µs: the
// probes to 80 µs and 85 µs succeed, the probe to 82.5 µs is refused (its first stage, the
// seventh solve). The event must come back as the time and the state of one and the same
// solve: 85 µs.
TEST(SimulatorSwitchEvents, AFailedProbeKeepsTimeAndStateTogether) {
    SwitchedCell cell;
    Simulator simulator(cell.circuit, bisection_options());
    const auto recorder = RecordingNonlinearSolve::install(simulator);
    cell.circuit.integrator = Integrator::TRBDF2;
    recorder->refuse_call = 6;
    const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(cell.circuit.system_size());
    double event_time = 0.0;
    Eigen::VectorXd event_state;
    ASSERT_TRUE(simulator.find_switch_event_time(s1_monitor(cell), 7e-5, 9e-5, x0, event_time, event_state));
    EXPECT_NEAR(event_time, 8.5e-5, 1e-15);
    EXPECT_NEAR(event_state[cell.control], control_voltage(event_time), 1e-9);
    EXPECT_EQ(recorder->calls.size(), 7U) << "whole step and two probes of two stages, one refused stage";
    for (const RecordingNonlinearSolve::Call& call : recorder->calls) {
        EXPECT_TRUE(call.circuit_busy);
    }
    EXPECT_FALSE(cell.circuit.is_busy());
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
    // Beyond the table the law goes on: a 25 A turn-off costs 2.5 times the 10 A one.
    EXPECT_DOUBLE_EQ(simulator.resolve_switching_event_energy("S1", false, 100.0, 25.0), 5e-3);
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

namespace {

// Books what the simulator hands to the loss service.
class RecordingLoss : public LossService {
public:
    struct Booking {
        std::string device;
        bool turn_on;
        double energy;
        bool operator==(const Booking&) const = default;
    };

    void initialize() override { ++initializations; }
    void add_switching_energy(std::string_view device_name, bool turn_on, double energy) override {
        switching.push_back({std::string(device_name), turn_on, energy});
    }
    void add_reverse_recovery_energy(std::string_view device_name, double energy) override {
        recovery.push_back({std::string(device_name), false, energy});
    }
    void accumulate_step(const Eigen::VectorXd&, double, std::span<const double>) override {}
    std::span<const double> last_device_conduction_power() const override { return {}; }
    std::span<const double> last_device_turn_on_power() const override { return {}; }
    std::span<const double> last_device_turn_off_power() const override { return {}; }
    std::span<const double> last_device_reverse_recovery_power() const override { return {}; }
    std::span<const double> last_device_power() const override { return {}; }
    SystemLossSummary finalize(double) override { return {}; }

    int initializations = 0;
    std::vector<Booking> switching;
    std::vector<Booking> recovery;
};

}  // namespace

TEST(SimulatorSwitchEvents, EventEnergiesAreBookedWithTheLossService) {
    SwitchedCell cell;
    Simulator simulator(cell.circuit, bisection_options());
    const auto loss = std::make_shared<RecordingLoss>();
    simulator.services.loss = loss;

    // 0.25 V across S1: on, 100 S gives 25 A, so the surface is read at 25 A (its 1 mJ per
    // 10 A line continued past the table's end: 2.5 mJ); off, 1 µS gives 0.25 µA: 0.025 nJ
    // off the eoff line.
    SwitchingEnergySurface3D surface;
    surface.current_axis = {0.0, 10.0};
    surface.voltage_axis = {0.0, 1.0};
    surface.temperature_axis = {25.0};
    surface.eon_table = {0.0, 0.0, 1e-3, 1e-3};
    surface.eoff_table = {0.0, 0.0, 1e-3, 1e-3};
    simulator.set_switching_energy_surface("S1", surface);
    EXPECT_EQ(loss->initializations, 1);

    Eigen::VectorXd x = Eigen::VectorXd::Zero(cell.circuit.system_size());
    x[cell.drain] = 0.25;
    SimulationResult result;
    simulator.record_switch_event(s1_monitor(cell), 1e-4, x, true, result, {});
    simulator.record_switch_event(s1_monitor(cell), 2e-4, x, false, result, {});
    ASSERT_EQ(loss->switching.size(), 2U);
    EXPECT_EQ(loss->switching[0].device, "S1");
    EXPECT_TRUE(loss->switching[0].turn_on);
    EXPECT_DOUBLE_EQ(loss->switching[0].energy, 2.5e-3);
    EXPECT_EQ(loss->switching[1].turn_on, false);
    EXPECT_NEAR(loss->switching[1].energy, 0.25e-6 / 10.0 * 1e-3, 1e-18);

    // Flat energies replace the surface; a turn-off energy of 0 books nothing.
    simulator.set_switching_energy("S1", SwitchingEnergy{2e-6, 0.0, 0.0});
    EXPECT_EQ(loss->initializations, 2);
    simulator.record_switch_event(s1_monitor(cell), 3e-4, x, true, result, {});
    simulator.record_switch_event(s1_monitor(cell), 4e-4, x, false, result, {});
    ASSERT_EQ(loss->switching.size(), 3U);
    EXPECT_EQ(loss->switching[2], (RecordingLoss::Booking{"S1", true, 2e-6}));
    EXPECT_EQ(result.events.size(), 4U);

    simulator.accumulate_switching_loss("S1", false, 5e-6);
    simulator.accumulate_reverse_recovery_loss("D9", 7e-6);
    EXPECT_EQ(loss->switching.back(), (RecordingLoss::Booking{"S1", false, 5e-6}));
    EXPECT_EQ(loss->recovery, (std::vector<RecordingLoss::Booking>{{"D9", false, 7e-6}}));

    // Without a loss service the events are still recorded.
    simulator.services.loss.reset();
    simulator.record_switch_event(s1_monitor(cell), 5e-4, x, true, result, {});
    simulator.accumulate_switching_loss("S1", true, 1.0);
    EXPECT_EQ(result.events.size(), 5U);
}

namespace {

// A surface E = k·I·V over (current, voltage): bilinear, so that the table reproduces it
// exactly between its corners.
SwitchingEnergySurface3D product_surface(double k) {
    SwitchingEnergySurface3D surface;
    surface.current_axis = {0.0, 100.0};
    surface.voltage_axis = {0.0, 1000.0};
    surface.temperature_axis = {25.0};
    surface.eon_table = {0.0, 0.0, 0.0, k * 100.0 * 1000.0};
    surface.eoff_table = surface.eon_table;
    return surface;
}

constexpr double bridge_bus = 100.0;
constexpr double bridge_frequency = 100e3;

// A 100 V synchronous half-bridge: MOSFETs (10 mOhm on) in to sw and sw to ground, each
// forced by its own PWM source (the low side's half a period late), 100 uH to a 100 uF,
// 5 Ohm load. The probe gives the run the mixed-domain step that applies the drivers.
Circuit mosfet_half_bridge() {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    const int gh = circuit.add_node("gh");
    const int gl = circuit.add_node("gl");
    circuit.add_voltage_source("Vin", in, -1, bridge_bus);
    MOSFET::Params mosfet;
    mosfet.kp = 100.0;
    circuit.add_mosfet("QH", gh, in, sw, mosfet);
    circuit.add_mosfet("QL", gl, sw, -1, mosfet);
    circuit.add_pwm_voltage_source("VH", gh, -1, PWMParams{10.0, 0.0, bridge_frequency, 0.5, 0.0});
    circuit.add_pwm_voltage_source("VL", gl, -1, PWMParams{10.0, 0.0, bridge_frequency, 0.5, std::numbers::pi});
    circuit.bind_switch_driver("VH", "QH");
    circuit.bind_switch_driver("VL", "QL");
    circuit.add_inductor("L1", sw, out, 100e-6);
    circuit.add_capacitor("C1", out, -1, 100e-6);
    circuit.add_resistor("Rload", out, -1, 5.0);
    circuit.add_virtual_component("voltage_probe", "Vout", {out, -1});
    return circuit;
}

// The same bridge with a voltage-controlled switch (1 kS on) over a free-wheeling diode, its
// control node driven by the PWM source: its edges are threshold crossings located within
// the steps.
Circuit vcswitch_buck() {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    const int gh = circuit.add_node("gh");
    circuit.add_voltage_source("Vin", in, -1, bridge_bus);
    circuit.add_vcswitch("QH", gh, in, sw, 5.0, 1e3, 1e-9);
    circuit.add_diode("QL", -1, sw);
    circuit.add_pwm_voltage_source("VH", gh, -1, PWMParams{10.0, 0.0, bridge_frequency, 0.5, 0.0});
    circuit.add_inductor("L1", sw, out, 100e-6);
    circuit.add_capacitor("C1", out, -1, 100e-6);
    circuit.add_resistor("Rload", out, -1, 5.0);
    return circuit;
}

}  // namespace

// Every edge of the half-bridge commutates the inductor current against the bus: a turn-on
// blocked the bus before the edge and takes the current after it, a turn-off carried the
// current before and blocks the bus after. The surface is read there, and the event reports
// those two values, not the on-state drop or the off-state leakage, nor the current a
// coarse step reaches after the edge.
TEST(SimulatorSwitchEvents, SurfacesAreReadAtTheCommutatedCurrentAndBlockedVoltage) {
    constexpr double k = 1e-8;  // J per A·V
    struct BridgeCase {
        const char* name;
        Circuit (*build)();
        int min_edges;
        double dt;
    };
    for (const BridgeCase& c : {BridgeCase{"forced MOSFETs", mosfet_half_bridge, 100, 50e-9},
                                {"forced MOSFETs, 1 us steps", mosfet_half_bridge, 100, 1e-6},
                                {"voltage-controlled switch", vcswitch_buck, 50, 50e-9}}) {
        Circuit circuit = c.build();
        SimulationOptions options;
        options.set_step_mode(TransientStepMode::Fixed);
        options.dt = c.dt;
        options.tstop = 30.0 / bridge_frequency;
        Simulator simulator(circuit, options);
        simulator.set_switching_energy_surface("QH", product_surface(k));
        simulator.set_switching_energy_surface("QL", product_surface(k));
        const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()));
        ASSERT_TRUE(result.success) << c.name << ": " << result.message;

        const Eigen::Index inductor = circuit.connections[circuit.device_index_by_name.at("L1")].branch_index;
        double expected_on = 0.0;
        double expected_off = 0.0;
        int edges = 0;
        for (const SimulationEvent& event : result.events) {
            if (event.type != SimulationEventType::SwitchOn && event.type != SimulationEventType::SwitchOff) {
                continue;
            }
            // The zero start is no state of the circuit: its edge at t = 0 blocks nothing.
            if (event.time < options.dt) {
                continue;
            }
            const auto sample = std::lower_bound(result.time.begin(), result.time.end(), event.time - 1e-15);
            ASSERT_NE(sample, result.time.end());
            const double current =
                std::abs(result.states[static_cast<std::size_t>(sample - result.time.begin())][inductor]);
            EXPECT_NEAR(std::abs(event.value1), bridge_bus, 0.01 * bridge_bus)
                << c.name << ": " << event.description << " at " << event.time;
            EXPECT_NEAR(std::abs(event.value2), current, 0.02 * current + 1e-3)
                << c.name << ": " << event.description << " at " << event.time;
            (event.type == SimulationEventType::SwitchOn ? expected_on : expected_off) += k * current * bridge_bus;
            ++edges;
        }
        EXPECT_GE(edges, c.min_edges) << c.name;
        const double duration = result.time.back() - result.time.front();
        double reported_on = 0.0;
        double reported_off = 0.0;
        for (const LossResult& row : result.loss_summary.device_losses) {
            reported_on += row.breakdown.turn_on * duration;
            reported_off += row.breakdown.turn_off * duration;
        }
        EXPECT_NEAR(reported_on, expected_on, 0.02 * expected_on) << c.name;
        EXPECT_NEAR(reported_off, expected_off, 0.02 * expected_off) << c.name;
    }
}
