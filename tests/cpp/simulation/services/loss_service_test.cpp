#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/losses/loss_service.hpp"
#include "tarvex/simulation/simulation_options.hpp"

using namespace tarvex::v1;

namespace {

// A 10 ohm resistor across a 10 V source: node "a", then the source's branch current.
struct ResistorAcrossSource {
    Circuit circuit;
    Eigen::VectorXd x;

    ResistorAcrossSource() {
        const int a = circuit.add_node("a");
        circuit.add_resistor("R1", a, -1, 10.0);
        circuit.add_voltage_source("V1", a, -1, 10.0);
        x = Eigen::Vector2d(10.0, -1.0);
    }
};

std::shared_ptr<LossService> initialized(const Circuit& circuit, const SimulationOptions& options) {
    auto service = make_default_loss_service(circuit, options);
    service->initialize();
    return service;
}

// R1 (4 ohm) from node a and the switch S1 (1 S closed, 0 open) from node b, both to ground:
// the state is (V(a), V(b)).
Circuit resistor_and_switch(bool closed) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    circuit.add_resistor("R1", a, -1, 4.0);
    circuit.add_switch("S1", b, -1, closed, 1.0, 0.0);
    return circuit;
}

}  // namespace

TEST(LossService, ResistorAcrossTenVoltsDissipatesTenWatts) {
    ResistorAcrossSource cell;
    const SimulationOptions options;
    auto service = initialized(cell.circuit, options);
    for (int k = 0; k < 1000; ++k) {
        service->accumulate_step(cell.x, 1e-6, {});
    }
    EXPECT_NEAR(service->last_device_conduction_power()[0], 10.0, 1e-12);
    EXPECT_EQ(service->last_device_conduction_power()[1], 0.0);  // a source dissipates nothing

    const SystemLossSummary summary = service->finalize(1e-3);
    ASSERT_EQ(summary.device_losses.size(), 1u);
    const LossResult& row = summary.device_losses[0];
    EXPECT_EQ(row.device_name, "R1");
    EXPECT_NEAR(row.average_power, 10.0, 1e-5);
    EXPECT_NEAR(row.breakdown.conduction, 10.0, 1e-5);
    EXPECT_NEAR(row.total_energy, 0.01, 1e-8);
    EXPECT_NEAR(row.peak_power, 10.0, 1e-12);
    EXPECT_DOUBLE_EQ(row.efficiency_contribution, 100.0);
    EXPECT_NEAR(summary.total_loss, 10.0, 1e-5);
    EXPECT_NEAR(summary.total_conduction, 10.0, 1e-5);
    EXPECT_EQ(summary.total_switching, 0.0);
}

// A step's conduction energy is the trapezoid of the power over the step, whatever the steps'
// lengths: a power growing linearly in time (a voltage growing as its square root) is
// integrated exactly. The run's first step has no start and takes its end power, as does a
// step that starts where a switch set from outside flipped, whose start state belongs to the
// switch state before.
TEST(LossService, StepEnergyIsTheTrapezoidOfTheStep) {
    Circuit circuit = resistor_and_switch(false);
    const SimulationOptions options;
    auto service = initialized(circuit, options);
    // P(t) = 2 t across 4 ohm: v = sqrt(8 t).
    const auto state_at = [](double t, double vb) { return Eigen::Vector2d(std::sqrt(8.0 * t), vb); };
    double t = 0.5;
    service->accumulate_step(state_at(t, 3.0), 0.5, {});
    EXPECT_DOUBLE_EQ(service->last_device_conduction_power()[0], 1.0) << "first step: its end power";
    EXPECT_EQ(service->last_device_conduction_power()[1], 0.0) << "an open switch of zero leakage";
    double energy = 0.5;
    for (const double dt : {1.0, 0.25, 3.0, 0.125, 2.0}) {
        const double start = 2.0 * t;
        t += dt;
        service->accumulate_step(state_at(t, 3.0), dt, {});
        EXPECT_DOUBLE_EQ(service->last_device_conduction_power()[0], 0.5 * (start + 2.0 * t)) << t;
        energy += 0.5 * (start + 2.0 * t) * dt;
    }
    EXPECT_DOUBLE_EQ(energy - 0.5, t * t - 0.25) << "the exact integral after the first step";

    // The switch closes between steps: its 9 W at the end stand for the whole step, for it
    // and for every other device.
    std::get<IdealSwitch>(circuit.devices[1]).closed = true;
    const double start = 2.0 * t;
    t += 1.0;
    service->accumulate_step(state_at(t, 3.0), 1.0, {});
    EXPECT_DOUBLE_EQ(service->last_device_conduction_power()[1], 9.0);
    EXPECT_DOUBLE_EQ(service->last_device_conduction_power()[0], 2.0 * t) << "not " << 0.5 * (start + 2.0 * t);
    energy += 2.0 * t;
    service->accumulate_step(state_at(t + 1.0, 3.0), 1.0, {});
    EXPECT_DOUBLE_EQ(service->last_device_conduction_power()[1], 9.0);
    energy += 2.0 * t + 1.0;
    t += 1.0;

    const SystemLossSummary summary = service->finalize(t);
    ASSERT_EQ(summary.device_losses.size(), 2u);
    EXPECT_DOUBLE_EQ(summary.device_losses[0].total_energy, energy);
    EXPECT_DOUBLE_EQ(summary.device_losses[1].total_energy, 18.0);
}

// A step that starts at a discontinuity starts from the state just after it, when known: a
// resistor whose power rises over the step takes the trapezoid from there; one whose power
// decays takes the exact average of an exponential decay, the logarithmic mean, unless the
// decay is too fast for the step to tell (end under a tenth of the start), where the end
// power stands for the step, as it does when the state after the discontinuity is unknown.
// The state before the discontinuity (the last step's end) plays no part.
TEST(LossService, StepsAfterADiscontinuityStartFromTheStateAfterIt) {
    struct StartCase {
        const char* name;
        bool start_known;
        double start_volts;  // across 1 ohm just after the discontinuity
        double end_volts;
        double average_power;
    };
    const double decay = 0.5;  // P(t) = exp(-2 t / tau) over one tau: end/start = e^-2 > 0.1
    const double exact_decay = (1.0 - std::exp(-2.0 * decay * 2.0)) / (2.0 * decay * 2.0);
    for (const StartCase& c : {StartCase{"rise", true, 1.0, 2.0, 2.5},
                               {"resolved decay", true, 1.0, std::exp(-decay * 2.0), exact_decay},
                               {"decay faster than the step", true, 10.0, 1.0, 1.0},
                               {"start unknown", false, 0.0, 2.0, 4.0}}) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        circuit.add_resistor("R1", a, -1, 1.0);
        const SimulationOptions options;
        auto service = initialized(circuit, options);
        service->accumulate_step(Eigen::VectorXd::Constant(1, 7.0), 1.0, {});
        const Eigen::VectorXd after = Eigen::VectorXd::Constant(1, c.start_volts);
        const StepStart start{true, c.start_known ? &after : nullptr};
        service->accumulate_step_from(start, Eigen::VectorXd::Constant(1, c.end_volts), 2.0, {});
        EXPECT_NEAR(service->last_device_conduction_power()[0], c.average_power, 1e-12 * c.average_power) << c.name;
        EXPECT_NEAR(service->finalize(3.0).device_losses.at(0).total_energy, 49.0 + 2.0 * c.average_power,
                    1e-12 * 49.0)
            << c.name;
    }
}

TEST(LossService, SwitchingEnergiesAreBookedPerEvent) {
    struct Case {
        int turn_ons;
        int turn_offs;
    };
    for (auto c : {Case{1, 0}, {3, 2}, {0, 4}}) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        circuit.add_switch("S1", a, -1);
        const SimulationOptions options;
        auto service = initialized(circuit, options);
        const Eigen::VectorXd x = Eigen::VectorXd::Zero(1);
        const double dt = 1e-6;
        for (int k = 0; k < c.turn_ons; ++k) {
            service->add_switching_energy("S1", true, 1e-3);
        }
        for (int k = 0; k < c.turn_offs; ++k) {
            service->add_switching_energy("S1", false, 2e-3);
        }
        service->accumulate_step(x, dt, {});
        // Energies booked since the last step come out as energy / dt, then leave.
        EXPECT_NEAR(service->last_device_turn_on_power()[0] * dt, c.turn_ons * 1e-3, 1e-15);
        EXPECT_NEAR(service->last_device_turn_off_power()[0] * dt, c.turn_offs * 2e-3, 1e-15);
        EXPECT_NEAR(service->last_device_power()[0] * dt, c.turn_ons * 1e-3 + c.turn_offs * 2e-3, 1e-15);
        service->accumulate_step(x, dt, {});
        EXPECT_EQ(service->last_device_power()[0], 0.0);

        const double duration = 1e-3;
        const SystemLossSummary summary = service->finalize(duration);
        ASSERT_EQ(summary.device_losses.size(), 1u);
        const LossResult& row = summary.device_losses[0];
        EXPECT_NEAR(row.breakdown.turn_on * duration, c.turn_ons * 1e-3, 1e-15);
        EXPECT_NEAR(row.breakdown.turn_off * duration, c.turn_offs * 2e-3, 1e-15);
        EXPECT_EQ(row.breakdown.conduction, 0.0);
        EXPECT_NEAR(row.total_energy, c.turn_ons * 1e-3 + c.turn_offs * 2e-3, 1e-15);
        EXPECT_NEAR(summary.total_switching * duration, row.total_energy, 1e-15);
    }
}

TEST(LossService, BookingsThatCannotCountAreDropped) {
    ResistorAcrossSource cell;
    const SimulationOptions options;
    auto service = initialized(cell.circuit, options);
    service->add_switching_energy("nope", true, 1e-3);
    service->add_switching_energy("V1", true, 0.0);
    service->add_switching_energy("V1", false, -1e-3);
    service->add_reverse_recovery_energy("V1", std::numeric_limits<double>::quiet_NaN());
    service->accumulate_step(cell.x, 1e-6, {});
    EXPECT_EQ(service->last_device_power()[1], 0.0);
    const SystemLossSummary summary = service->finalize(1e-6);
    ASSERT_EQ(summary.device_losses.size(), 1u);  // the resistor alone
    EXPECT_EQ(summary.device_losses[0].device_name, "R1");
}

TEST(LossService, DiodeOnASineRecoversOncePerReverseHalfCycle) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_diode("D1", a, -1);
    SimulationOptions options;
    options.switching_energy["D1"] = SwitchingEnergy{0.0, 0.0, 1e-4};
    auto service = initialized(circuit, options);

    const double dt = 1e-4;
    const int steps = 1000;  // 100 ms of 50 Hz: five reverse half-cycles
    int recovery_steps = 0;
    Eigen::VectorXd x(1);
    for (int k = 0; k < steps; ++k) {
        x[0] = 10.0 * std::sin(2.0 * std::numbers::pi * 50.0 * (k + 0.5) * dt);
        service->accumulate_step(x, dt, {});
        const double recovery = service->last_device_reverse_recovery_power()[0];
        if (recovery > 0.0) {
            ++recovery_steps;
            EXPECT_NEAR(recovery * dt, 1e-4, 1e-16);
            EXPECT_LE(x[0], 0.0);
        }
    }
    EXPECT_EQ(recovery_steps, 5);
    const double duration = steps * dt;
    const SystemLossSummary summary = service->finalize(duration);
    ASSERT_EQ(summary.device_losses.size(), 1u);
    EXPECT_NEAR(summary.device_losses[0].breakdown.reverse_recovery * duration, 5e-4, 1e-15);
}

TEST(LossService, RecoveryEnergyFromSurfaceAtTheScaledTemperature) {
    // err doubles per 50 K from 1e-4 J at 25 C; alpha 0.004 maps scale s to 25 + (s - 1) / 0.004.
    SwitchingEnergySurface3D surface{{0.0}, {0.0}, {25.0, 125.0}, {}, {}, {1e-4, 3e-4}};
    SwitchingEnergySurface3D no_err = surface;
    no_err.err_table.clear();
    struct Case {
        const char* name;
        const SwitchingEnergySurface3D* surface;
        bool flat;
        bool thermal;
        double scale;
        double expected;
    };
    const Case cases[] = {
        {"scale 1.2 reads 75 C", &surface, false, true, 1.2, 2e-4},
        {"surface wins over flat energy", &surface, true, true, 1.4, 3e-4},
        {"no thermal coupling reads the ambient", &surface, false, false, 1.4, 1e-4},
        {"surface without err falls back to flat", &no_err, true, true, 1.4, 9e-4},
    };
    for (const Case& c : cases) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        circuit.add_diode("D1", a, -1);
        SimulationOptions options;
        options.switching_energy_surfaces["D1"] = *c.surface;
        if (c.flat) {
            options.switching_energy["D1"] = SwitchingEnergy{0.0, 0.0, 9e-4};
        }
        options.thermal.enable = c.thermal;
        options.thermal_devices["D1"] = ThermalDeviceConfig{};
        auto service = initialized(circuit, options);
        const std::vector<double> scales{c.scale};
        const double dt = 1e-6;
        service->accumulate_step(Eigen::VectorXd::Constant(1, 1.0), dt, scales);
        service->accumulate_step(Eigen::VectorXd::Constant(1, -1.0), dt, scales);
        EXPECT_NEAR(service->last_device_reverse_recovery_power()[0] * dt, c.expected, 1e-16) << c.name;
    }
}

TEST(LossService, DisabledLossesKeepNothing) {
    ResistorAcrossSource cell;
    SimulationOptions options;
    options.enable_losses = false;
    auto service = initialized(cell.circuit, options);
    EXPECT_EQ(service->last_device_power().size(), 2u);
    service->add_switching_energy("R1", true, 1e-3);
    service->add_reverse_recovery_energy("R1", 1e-3);
    service->accumulate_step(cell.x, 1e-6, {});
    for (double p : service->last_device_power()) {
        EXPECT_EQ(p, 0.0);
    }
    const SystemLossSummary summary = service->finalize(1e-6);
    EXPECT_TRUE(summary.device_losses.empty());
    EXPECT_EQ(summary.total_loss, 0.0);
    EXPECT_EQ(summary.total_conduction, 0.0);
    EXPECT_EQ(summary.total_switching, 0.0);
}

TEST(LossService, NonPositiveStepChangesNothing) {
    ResistorAcrossSource cell;
    const SimulationOptions options;
    auto service = initialized(cell.circuit, options);
    service->accumulate_step(cell.x, 1e-6, {});
    service->add_switching_energy("R1", true, 1e-3);
    service->accumulate_step(cell.x, 0.0, {});
    service->accumulate_step(cell.x, -1e-6, {});
    EXPECT_NEAR(service->last_device_conduction_power()[0], 10.0, 1e-12);
    EXPECT_EQ(service->last_device_turn_on_power()[0], 0.0);
    service->accumulate_step(cell.x, 1e-6, {});
    EXPECT_NEAR(service->last_device_turn_on_power()[0], 1e3, 1e-9);  // the booking was kept
}

TEST(LossService, ZeroDurationGivesRowsWithoutPowers) {
    ResistorAcrossSource cell;
    const SimulationOptions options;
    auto service = initialized(cell.circuit, options);
    service->accumulate_step(cell.x, 1e-3, {});
    const SystemLossSummary summary = service->finalize(0.0);
    ASSERT_EQ(summary.device_losses.size(), 1u);
    EXPECT_NEAR(summary.device_losses[0].total_energy, 0.01, 1e-15);
    EXPECT_NEAR(summary.device_losses[0].peak_power, 10.0, 1e-12);
    EXPECT_EQ(summary.device_losses[0].average_power, 0.0);
    EXPECT_EQ(summary.device_losses[0].breakdown.total(), 0.0);
}

TEST(LossService, ShortStateVectorIsRejected) {
    ResistorAcrossSource cell;
    const SimulationOptions options;
    auto service = initialized(cell.circuit, options);
    EXPECT_THROW(service->accumulate_step(Eigen::VectorXd::Zero(1), 1e-6, {}), std::invalid_argument);
}

// A device list shortened during a run leaves the devices past its new end out of the
// steps: their powers stay as the last step that held them left them, and a switch among
// them that flipped does not break the trapezoid of the others.
TEST(LossService, DevicesPastAShortenedListAreLeftOut) {
    Circuit circuit = resistor_and_switch(true);
    const SimulationOptions options;
    auto service = initialized(circuit, options);
    service->accumulate_step(Eigen::Vector2d(2.0, 3.0), 1.0, {});
    EXPECT_DOUBLE_EQ(service->last_device_conduction_power()[1], 9.0);
    std::get<IdealSwitch>(circuit.devices[1]).closed = false;
    circuit.devices.pop_back();
    circuit.connections.pop_back();
    service->accumulate_step(Eigen::Vector2d(4.0, 5.0), 1.0, {});
    EXPECT_DOUBLE_EQ(service->last_device_conduction_power()[0], 0.5 * (1.0 + 4.0));
    EXPECT_DOUBLE_EQ(service->last_device_conduction_power()[1], 9.0);
    const SystemLossSummary summary = service->finalize(2.0);
    ASSERT_EQ(summary.device_losses.size(), 1u);
    EXPECT_DOUBLE_EQ(summary.device_losses[0].total_energy, 1.0 + 2.5);
}

// The loss reported for each device kind is the power its stamp dissipates at the same
// thermal scale: the sum over its power terminals of the residual current leaving the
// node times the node voltage.
TEST(LossService, ConductionLossEqualsStampedDissipationAtEveryScale) {
    struct Case {
        const char* name;
        std::function<void(Circuit&)> build;  // one device on nodes 0, 1, 2
        std::vector<double> x;
        std::vector<int> power_terminals;
        double scale;
    };
    MOSFET::Params nmos;
    MOSFET::Params pmos;
    pmos.is_nmos = false;
    MOSFET::Params leaky;
    leaky.g_off = 1e-6;
    IGBT::Params igbt;
    const auto force = [](const char* name, bool on) {
        return [name, on](Circuit& c) { c.set_switch_state(name, on); };
    };
    const Case cases[] = {
        {"resistor", [](Circuit& c) { c.add_resistor("X", 0, 1, 10.0); }, {10, 2, 0}, {0, 1}, 2.5},
        {"diode forward", [](Circuit& c) { c.add_diode("X", 0, 1); }, {0.8, 0.1, 0}, {0, 1}, 2.0},
        {"diode reverse", [](Circuit& c) { c.add_diode("X", 0, 1, 1e3, 1e-6); }, {-50, 0, 0}, {0, 1}, 3.0},
        {"diode scale above 4", [](Circuit& c) { c.add_diode("X", 0, 1); }, {0.5, 0, 0}, {0, 1}, 10.0},
        {"diode scale below 0.05", [](Circuit& c) { c.add_diode("X", 0, 1); }, {0.5, 0, 0}, {0, 1}, 0.01},
        {"switch closed", [](Circuit& c) { c.add_switch("X", 0, 1, true, 50.0); }, {2, 0, 0}, {0, 1}, 2.0},
        {"switch open", [](Circuit& c) { c.add_switch("X", 0, 1, false, 1e6, 1e-6); }, {100, 0, 0}, {0, 1}, 2.0},
        {"vcswitch on", [](Circuit& c) { c.add_vcswitch("X", 0, 1, 2); }, {22.5, 1, 0}, {1, 2}, 2.0},
        {"vcswitch forced off",
         [&](Circuit& c) {
             c.add_vcswitch("X", 0, 1, 2, 2.5, 1e3, 1e-6);
             force("X", false)(c);
         },
         {22.5, 30, 0}, {1, 2}, 2.0},
        {"nmos saturation", [&](Circuit& c) { c.add_mosfet("X", 0, 1, 2, nmos); }, {5, 10, 0}, {1, 2}, 1.5},
        {"nmos linear", [&](Circuit& c) { c.add_mosfet("X", 0, 1, 2, nmos); }, {5, 1, 0}, {1, 2}, 0.8},
        {"nmos cutoff", [&](Circuit& c) { c.add_mosfet("X", 0, 1, 2, leaky); }, {0, 20, 0}, {1, 2}, 2.0},
        {"pmos saturation", [&](Circuit& c) { c.add_mosfet("X", 0, 1, 2, pmos); }, {5, 0, 10}, {1, 2}, 1.3},
        {"mosfet forced on",
         [&](Circuit& c) {
             c.add_mosfet("X", 0, 1, 2, nmos);
             force("X", true)(c);
         },
         {0, 0.5, 0}, {1, 2}, 2.0},
        {"mosfet forced off",
         [&](Circuit& c) {
             c.add_mosfet("X", 0, 1, 2, leaky);
             force("X", false)(c);
         },
         {10, 30, 0}, {1, 2}, 2.0},
        {"igbt on", [&](Circuit& c) { c.add_igbt("X", 0, 1, 2, igbt); }, {15, 0.02, 0}, {1, 2}, 3.0},
        {"igbt off", [&](Circuit& c) { c.add_igbt("X", 0, 1, 2, igbt); }, {0, 400, 0}, {1, 2}, 1.5},
        {"igbt forced on",
         [&](Circuit& c) {
             c.add_igbt("X", 0, 1, 2, igbt);
             force("X", true)(c);
         },
         {0, 0.01, 0}, {1, 2}, 1.7},
    };
    for (const Case& c : cases) {
        Circuit circuit;
        for (const char* node : {"n0", "n1", "n2"}) {
            circuit.add_node(node);
        }
        c.build(circuit);
        circuit.set_thermal_scale(0, c.scale);
        const Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(c.x.data(), 3);
        Eigen::VectorXd f;
        circuit.assemble_residual(f, x);
        double stamped = 0.0;
        for (int terminal : c.power_terminals) {
            stamped += f[terminal] * x[terminal];
        }
        // No terminal is grounded: the shunt that holds the floating nodes is no device's loss.
        for (const FloatingNodeGroup& group : circuit.assembly_bindings().floating_nodes) {
            if (std::find(c.power_terminals.begin(), c.power_terminals.end(), group.row) != c.power_terminals.end()) {
                stamped -= floating_node_conductance * x[group.row] * x[group.row];
            }
        }
        ASSERT_GT(stamped, 0.0) << c.name;

        const SimulationOptions options;
        auto service = initialized(circuit, options);
        service->accumulate_step(x, 1e-6, circuit.thermal_scale);
        EXPECT_NEAR(service->last_device_conduction_power()[0], stamped, 1e-12 * stamped) << c.name;
    }
}
