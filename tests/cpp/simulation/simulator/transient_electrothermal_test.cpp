#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulation/simulator/transient_support.hpp"
#include "tarvex/simulation/thermal/electrothermal_consistency.hpp"

using namespace tarvex::v1;
using tarvex::testing::fixed_step_options;
using tarvex::testing::RcStep;

namespace {

// 10 V across 10 Ω: 10 W in R1.
Circuit resistor_across_source(double volts = 10.0) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_voltage_source("V1", a, -1, volts);
    circuit.add_resistor("R1", a, -1, 10.0);
    return circuit;
}

const ComponentElectrothermalTelemetry& row_of(const SimulationResult& result, const std::string& name) {
    for (const ComponentElectrothermalTelemetry& row : result.component_electrothermal) {
        if (row.component_name == name) {
            return row;
        }
    }
    throw std::runtime_error("no component row " + name);
}

}  // namespace

TEST(TransientElectrothermal, ResistorLossChannelsReadItsPower) {
    Circuit circuit = resistor_across_source();
    Simulator simulator(circuit, fixed_step_options(1e-5, 1e-6));
    const SimulationResult result = simulator.run_transient();
    ASSERT_TRUE(result.success) << result.message;
    ASSERT_EQ(result.time.size(), 11u);
    for (const char* name : {"Pcond(R1)", "Ploss(R1)"}) {
        const std::vector<double>& series = result.virtual_channels.at(name);
        ASSERT_EQ(series.size(), result.time.size()) << name;
        EXPECT_EQ(series[0], 0.0) << name;
        for (std::size_t k = 1; k < series.size(); ++k) {
            EXPECT_NEAR(series[k], 10.0, 1e-9) << name << "[" << k << "]";
        }
        const VirtualChannelMetadata& metadata = result.virtual_channel_metadata.at(name);
        EXPECT_EQ(metadata.domain, "loss") << name;
        EXPECT_EQ(metadata.unit, "W") << name;
    }
    ASSERT_EQ(result.component_electrothermal.size(), 2u);
    EXPECT_NEAR(row_of(result, "R1").average_power, 10.0, 1e-9);
    EXPECT_NEAR(row_of(result, "R1").total_energy, 10.0 * 1e-5, 1e-12);
    EXPECT_EQ(row_of(result, "V1").total_loss, 0.0);
}

// A loss that overflows (1e160 V across 10 Ω) fails the run after its last step, whether it
// keeps its samples or hands them on as it goes, with every sample delivered.
TEST(TransientElectrothermal, AnOverflowingLossFailsARunThatKeepsNoSamplesAsWell) {
    for (const bool keep_output : {true, false}) {
        Circuit circuit = resistor_across_source(1e160);
        Simulator simulator(circuit, fixed_step_options(1e-5, 1e-6));
        simulator.keep_output = keep_output;
        int samples = 0;
        const SimulationResult result = simulator.run_transient(
            Eigen::VectorXd::Zero(circuit.system_size()), [&](double, const Eigen::VectorXd&) { ++samples; });
        EXPECT_FALSE(result.success) << keep_output;
        EXPECT_EQ(result.message, "Electrothermal consistency failure: loss of component 'R1' is not finite: its "
                                  "voltages or currents overflow")
            << keep_output;
        EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::TransientStepFailure) << keep_output;
        EXPECT_EQ(samples, 11) << keep_output;
    }
}

TEST(TransientElectrothermal, TemperatureChannelEndsAtTheSummaryTemperature) {
    Circuit circuit = resistor_across_source();
    SimulationOptions options = fixed_step_options(1e-3, 1e-5);
    options.thermal.enable = true;
    // The resistance stays what it is, so the power stays 10 W.
    options.thermal.policy = ThermalCouplingPolicy::LossOnly;
    Simulator simulator(circuit, options);
    const SimulationResult result = simulator.run_transient();
    ASSERT_TRUE(result.success) << result.message;
    const std::vector<double>& temperature = result.virtual_channels.at("T(R1)");
    EXPECT_EQ(result.virtual_channel_metadata.at("T(R1)").unit, "degC");
    ASSERT_EQ(temperature.size(), result.time.size());
    ASSERT_EQ(result.thermal_summary.device_temperatures.size(), 1u);
    EXPECT_NEAR(temperature.back(), result.thermal_summary.device_temperatures[0].final_temperature, 1e-9);
    // 10 W into 1 K/W and 0.1 J/K from 25 °C: 35 - 10 e^(-t / 0.1 s).
    EXPECT_NEAR(temperature.back(), 35.0 - 10.0 * std::exp(-1e-3 / 0.1), 1e-6);
}

TEST(TransientElectrothermal, LossesOffGiveRowsWithoutLossesAndNoChannels) {
    Circuit circuit = resistor_across_source();
    SimulationOptions options = fixed_step_options(1e-5, 1e-6);
    options.enable_losses = false;
    Simulator simulator(circuit, options);
    const SimulationResult result = simulator.run_transient();
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_TRUE(result.virtual_channels.empty());
    ASSERT_EQ(result.component_electrothermal.size(), 2u);
    for (const ComponentElectrothermalTelemetry& row : result.component_electrothermal) {
        EXPECT_EQ(row.total_loss, 0.0) << row.component_name;
        EXPECT_EQ(row.total_energy, 0.0) << row.component_name;
    }
}

// The thermal networks are heated by the loss account alone: with losses off the run says
// that its temperatures stay at ambient, and a run with both on says nothing of the kind.
TEST(TransientElectrothermal, ThermalWithoutLossesIsReported) {
    for (const bool losses : {false, true}) {
        Circuit circuit = resistor_across_source();
        SimulationOptions options = fixed_step_options(1e-3, 1e-5);
        options.tstart = 2e-3;
        options.tstop = 3e-3;
        options.thermal.enable = true;
        options.enable_losses = losses;
        Simulator simulator(circuit, options);
        const SimulationResult result = simulator.run_transient();
        ASSERT_TRUE(result.success) << result.message;
        ASSERT_EQ(result.events.size(), losses ? 0u : 1u) << losses;
        if (!losses) {
            const SimulationEvent& warning = result.events[0];
            EXPECT_EQ(warning.type, SimulationEventType::ConvergenceWarning);
            EXPECT_EQ(warning.time, 2e-3);
            EXPECT_EQ(warning.component, "thermal");
            EXPECT_EQ(warning.description, "Thermal modelling is enabled but enable_losses is off: every device "
                                           "temperature stays at ambient");
            EXPECT_EQ(result.thermal_summary.device_temperatures.at(0).final_temperature, 25.0);
        }
    }
}

TEST(TransientElectrothermal, FixedRunWithSubStepsPassesTheConsistencyCheck) {
    // A 30 kHz PWM source puts its edges inside the 1 µs grid, so steps are cut at them and
    // more steps are taken than samples emitted.
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_pwm_voltage_source("V1", a, -1, 10.0, 0.0, 3e4, 0.5);
    circuit.add_resistor("R1", a, -1, 10.0);
    SimulationOptions options = fixed_step_options(2e-4, 1e-6);
    options.thermal.enable = true;
    // A 10 µs thermal time constant: the temperature follows every PWM period.
    ThermalDeviceConfig fast;
    fast.rth = 1.0;
    fast.cth = 1e-5;
    options.thermal_devices["R1"] = fast;
    Simulator simulator(circuit, options);
    SimulationResult result = simulator.run_transient();
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_GT(static_cast<std::size_t>(result.total_steps), result.time.size() - 1);
    EXPECT_NEAR(result.virtual_channels.at("T(R1)").back(),
                result.thermal_summary.device_temperatures[0].final_temperature, 1e-9);

    // A sample above the peak the thermal network went through is still an inconsistency.
    std::vector<double>& temperature = result.virtual_channels.at("T(R1)");
    temperature[temperature.size() / 2] = result.thermal_summary.device_temperatures[0].peak_temperature + 1.0;
    EXPECT_EQ(check_electrothermal_consistency(result, circuit, true), ElectrothermalConsistency::Inconsistent);
    EXPECT_EQ(result.message, "Electrothermal consistency failure: thermal summary mismatch for component 'R1'");
}

namespace {

// 48 V MOSFET buck at 100 kHz, duty 0.4: a PWM source from the switch node to the gate
// (10 V above the 48 V bus when on) drives the MOSFET through its own equations, a diode
// free-wheels, 50 µH / 47 µF / 4 Ω. Each gate edge ends a step and switches the MOSFET
// there, between one step and the next.
Circuit gate_driven_mosfet_buck() {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    const int gate = circuit.add_node("gate");
    circuit.add_voltage_source("Vin", in, -1, 48.0);
    MOSFET::Params mosfet;
    mosfet.kp = 20.0;
    circuit.add_mosfet("Q1", gate, in, sw, mosfet);
    circuit.add_diode("D1", -1, sw);
    circuit.add_pwm_voltage_source("Vg", gate, sw, PWMParams{58.0, 0.0, 1e5, 0.4});
    circuit.add_inductor("L1", sw, out, 50e-6);
    circuit.add_capacitor("C1", out, -1, 47e-6);
    circuit.add_resistor("Rload", out, -1, 4.0);
    return circuit;
}

double conduction_of(const SimulationResult& result, const std::string& name) {
    for (const LossResult& row : result.loss_summary.device_losses) {
        if (row.device_name == name) {
            return row.breakdown.conduction;
        }
    }
    throw std::runtime_error("no loss row " + name);
}

}  // namespace

// A step that starts on a gate edge starts from the state just after it: its conduction
// energy must not be taken from the state before the edge. With that, the conduction losses
// of coarse runs, fixed or variable, agree with a fine backward-Euler run.
TEST(TransientElectrothermal, ConductionLossesDoNotMoveWithTheStep) {
    const double tstop = 200e-6;
    Circuit fine_circuit = gate_driven_mosfet_buck();
    SimulationOptions fine = fixed_step_options(tstop, 2e-9);
    fine.integrator = Integrator::BDF1;
    const SimulationResult reference =
        Simulator(fine_circuit, fine).run_transient(Eigen::VectorXd::Zero(fine_circuit.system_size()));
    ASSERT_TRUE(reference.success) << reference.message;

    struct StepCase {
        const char* name;
        bool fixed;
        double dt;
        Integrator integrator;
    };
    for (const StepCase& c : {StepCase{"fixed 1 us, trapezoidal", true, 1e-6, Integrator::Trapezoidal},
                              {"fixed 1 us, TR-BDF2", true, 1e-6, Integrator::TRBDF2},
                              {"fixed 100 ns, trapezoidal", true, 1e-7, Integrator::Trapezoidal},
                              {"variable", false, 1e-7, Integrator::Trapezoidal}}) {
        Circuit circuit = gate_driven_mosfet_buck();
        SimulationOptions options = fixed_step_options(tstop, c.dt);
        if (!c.fixed) {
            options.set_step_mode(TransientStepMode::Variable);
        }
        options.integrator = c.integrator;
        const SimulationResult result =
            Simulator(circuit, options).run_transient(Eigen::VectorXd::Zero(circuit.system_size()));
        ASSERT_TRUE(result.success) << c.name << ": " << result.message;
        for (const char* device : {"Q1", "D1"}) {
            const double expected = conduction_of(reference, device);
            EXPECT_NEAR(conduction_of(result, device), expected, 0.01 * expected) << c.name << ", " << device;
        }
    }
}

namespace {

// 48 V buck at 100 kHz, duty 0.5 unless given, switched by a PWM-driven switch over a diode, with a
// snubber of 10 Ω and 1 nF (10 ns) across the diode; 100 µH / 100 µF / 5 Ω.
struct SnubbedBuck {
    static constexpr double bus = 48.0;
    static constexpr double frequency = 1e5;
    static constexpr double snubber_capacitance = 1e-9;
    Circuit circuit;
    int in = -1;
    int sn = -1;
    int out = -1;

    explicit SnubbedBuck(double duty = 0.5) {
        in = circuit.add_node("in");
        const int gate = circuit.add_node("gate");
        const int sw = circuit.add_node("sw");
        sn = circuit.add_node("sn");
        out = circuit.add_node("out");
        circuit.add_voltage_source("Vin", in, -1, bus);
        circuit.add_pwm_voltage_source("Vgate", gate, -1, PWMParams{10.0, 0.0, frequency, duty});
        circuit.add_switch("S1", in, sw, false, 1e3, 1e-9);
        circuit.bind_switch_driver("Vgate", "S1");
        circuit.add_diode("D1", -1, sw);
        circuit.add_resistor("Rs", sw, sn, 10.0);
        circuit.add_capacitor("Cs", sn, -1, snubber_capacitance);
        circuit.add_inductor("L1", sw, out, 100e-6);
        circuit.add_capacitor("C1", out, -1, 100e-6);
        circuit.add_resistor("Rload", out, -1, 5.0);
        circuit.add_virtual_component("voltage_probe", "Vout", {out, -1});
    }

    Eigen::Index branch(const std::string& name) const {
        return circuit.connections[circuit.device_index_by_name.at(name)].branch_index;
    }
    double stored_energy(const Eigen::VectorXd& x) const {
        const double il = x[branch("L1")];
        return 0.5 * 100e-6 * il * il + 0.5 * 100e-6 * x[out] * x[out] + 0.5 * snubber_capacitance * x[sn] * x[sn];
    }
};

}  // namespace

// Each edge charges or discharges the snubber capacitor through its resistor by the bus
// voltage, which dissipates C·V²/2 whatever the resistance: about C·V²·f in all while the
// inductor current never stops (from the periodic state; from rest the first periods run
// discontinuous). A default run resolves those 10 ns transients as far as its step floor
// (0.005 of the step hint) allows, and its account closes: the energy drawn from the source
// (the trapezoid of its samples, one per step) equals the losses plus the change of the
// energy stored. Under the 1 µs hint a step of 30 ns across an edge, accepted unchecked as
// if at the floor, overshot the snubber capacitor and booked a third too much.
TEST(TransientElectrothermal, SnubberLossAndEnergyBalanceOfTheDefaultRun) {
    struct RunCase {
        double dt;
        double duty;
        bool from_rest;
    };
    for (const RunCase& c : {RunCase{100e-9, 0.5, true}, {1e-6, 0.5, false}, {1e-6, 0.37, false}}) {
        SnubbedBuck buck(c.duty);
        Eigen::VectorXd x0 = Eigen::VectorXd::Zero(buck.circuit.system_size());
        if (!c.from_rest) {
            // The periodic state as the switch closes: the output at its average, the
            // inductor current at the bottom of its ripple.
            const double vout = c.duty * SnubbedBuck::bus;
            const double ripple = (SnubbedBuck::bus - vout) * c.duty / (SnubbedBuck::frequency * 100e-6);
            x0[buck.in] = SnubbedBuck::bus;
            x0[buck.out] = vout;
            x0[buck.branch("L1")] = vout / 5.0 - 0.5 * ripple;
        }
        SimulationOptions options;
        options.tstop = 100e-6;
        options.dt = c.dt;
        const SimulationResult result = Simulator(buck.circuit, options).run_transient(x0);
        ASSERT_TRUE(result.success) << result.message;
        const std::string name = "dt " + std::to_string(c.dt) + ", duty " + std::to_string(c.duty);

        const double snubber = SnubbedBuck::snubber_capacitance * SnubbedBuck::bus * SnubbedBuck::bus *
                               SnubbedBuck::frequency;
        EXPECT_NEAR(conduction_of(result, "Rs"), snubber, 0.05 * snubber) << name;

        const Eigen::Index source = buck.branch("Vin");
        double drawn = 0.0;
        for (std::size_t k = 1; k < result.time.size(); ++k) {
            const double p0 = -SnubbedBuck::bus * result.states[k - 1][source];
            const double p1 = -SnubbedBuck::bus * result.states[k][source];
            drawn += 0.5 * (p0 + p1) * (result.time[k] - result.time[k - 1]);
        }
        double losses = 0.0;
        for (const LossResult& row : result.loss_summary.device_losses) {
            losses += row.total_energy;
        }
        const double stored =
            buck.stored_energy(result.states.back()) - buck.stored_energy(result.states.front());
        EXPECT_NEAR(drawn - stored, losses, 0.005 * losses) << name;
    }
}

// Energy booked by name during a run on a device that has no loss formula and no switching
// data (a capacitor here) still reaches its channels, its row and the run's totals.
TEST(TransientElectrothermal, EnergyBookedOnAnyDeviceReachesItsChannels) {
    RcStep rc;
    Simulator simulator(rc.circuit, fixed_step_options(1e-4, 1e-6));
    bool booked = false;
    const SimulationResult result = simulator.run_transient(rc.zero_state(), [&](double t, const Eigen::VectorXd&) {
        if (!booked && t > 5e-5) {
            simulator.accumulate_switching_loss("C1", true, 2e-6);
            booked = true;
        }
    });
    ASSERT_TRUE(result.success) << result.message;
    ASSERT_TRUE(booked);
    const std::vector<double>& channel = result.virtual_channels.at("Psw_on(C1)");
    double energy = 0.0;
    for (std::size_t k = 1; k < result.time.size(); ++k) {
        energy += channel[k] * (result.time[k] - result.time[k - 1]);
    }
    EXPECT_NEAR(energy, 2e-6, 1e-15);
    EXPECT_NEAR(row_of(result, "C1").turn_on * 1e-4, 2e-6, 1e-15);
}
