#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/assembly_support.hpp"

using namespace tarvex::v1;
using namespace assembly_support;

TEST(HarmonicBalanceResidual, ReactiveTermsComeFromTheGivenDerivatives) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    circuit.add_capacitor("C1", a, -1, 1e-6, 4.0);  // history must not enter
    circuit.add_inductor("L1", b, -1, 1e-3, 2.0);
    const int k = circuit.connections[1].branch_index;
    const std::vector<double> dv = {1000.0, 0.0};
    const std::vector<double> di = {1000.0};
    Eigen::VectorXd f;
    circuit.assemble_residual_hb(f, Eigen::Vector3d(0.0, 0.0, 0.25), 0.0, dv, di);
    EXPECT_DOUBLE_EQ(f[a], 1e-3);  // C·dv/dt
    EXPECT_DOUBLE_EQ(f[k], -1.0);  // −L·di/dt
    EXPECT_DOUBLE_EQ(f[b], 0.25);

    // Derivatives the spans do not hold read as 0.
    circuit.assemble_residual_hb(f, Eigen::Vector3d(0.0, 0.0, 0.25), 0.0, std::vector<double>{}, {});
    EXPECT_EQ(f[a], 0.0);
    EXPECT_EQ(f[k], 0.0);
}

TEST(HarmonicBalanceResidual, SourcesUseTheSampleTimeAndCouplingTheDerivatives) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    const int c = circuit.add_node("c");
    circuit.add_sine_voltage_source("S1", a, -1, 10.0, 50.0);
    circuit.add_current_source("I1", -1, a, 2e-3);
    circuit.add_inductor("L1", b, -1, 1e-3);
    circuit.add_inductor("L2", c, -1, 4e-3);
    add_virtual(circuit, "coupled_inductor", "K1", {{"k", 0.5}},
                {{"target_component_1", "L1"}, {"target_component_2", "L2"}});
    circuit.set_current_time(0.0);
    const int ks = circuit.connections[0].branch_index;
    const int k1 = circuit.connections[2].branch_index;
    const int k2 = circuit.connections[3].branch_index;
    const std::vector<double> dv;
    const std::vector<double> di = {0.0, 100.0, -50.0};  // by branch position: S1, L1, L2
    Eigen::VectorXd f;
    circuit.assemble_residual_hb(f, Eigen::VectorXd::Zero(6), 0.005, dv, di);
    EXPECT_NEAR(f[ks], -10.0, 1e-12);  // the sine at its crest, not at the circuit's time
    EXPECT_DOUBLE_EQ(f[a], -2e-3);     // the current source drives 2 mA into a
    const double m = 0.5 * std::sqrt(1e-3 * 4e-3);
    EXPECT_DOUBLE_EQ(f[k1], -1e-3 * 100.0 - m * -50.0);
    EXPECT_DOUBLE_EQ(f[k2], -4e-3 * -50.0 - m * 100.0);
}

TEST(HarmonicBalanceResidual, StridedSamplesReadLikeContiguousOnes) {
    Circuit circuit;
    build_every_device(circuit);
    const int n = circuit.system_size();
    // One row per unknown, one column per sample: a sample across rows is strided.
    Eigen::MatrixXd samples = Eigen::MatrixXd::Random(3, n) * 5.0;
    const std::vector<double> dv(static_cast<std::size_t>(circuit.num_nodes()), 300.0);
    const std::vector<double> di(static_cast<std::size_t>(circuit.num_branches()), -40.0);
    Eigen::VectorXd f_strided, f_contiguous;
    circuit.assemble_residual_hb(f_strided, samples.row(1), 1e-4, dv, di);
    const Eigen::VectorXd copy = samples.row(1).transpose();
    circuit.assemble_residual_hb(f_contiguous, copy, 1e-4, dv, di);
    EXPECT_EQ(f_strided, f_contiguous);
}

TEST(StageCapture, TrBdf2AndSdirkStageValues) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_capacitor("C1", a, -1, 1e-6, 1.0);
    circuit.add_inductor("L1", a, -1, 1e-3, 0.5);
    const Eigen::Vector2d x(3.0, 0.75);
    circuit.capture_trbdf2_stage1(x);
    EXPECT_EQ(circuit.trbdf2_capacitor_stage, (std::vector<double>{3.0, 0.0}));
    EXPECT_EQ(circuit.trbdf2_inductor_stage, (std::vector<double>{0.0, 0.75}));

    circuit.capture_sdirk_stage1(x, 1e-6, 0.5);
    EXPECT_DOUBLE_EQ(circuit.sdirk_capacitor_stage[0], (3.0 - 1.0) / 0.5e-6);
    EXPECT_DOUBLE_EQ(circuit.sdirk_inductor_stage[1], (0.75 - 0.5) / 0.5e-6);
    circuit.capture_sdirk_stage1(x, 1e-6, 0.0);  // an empty first stage is taken as 1e-15
    EXPECT_DOUBLE_EQ(circuit.sdirk_capacitor_stage[0], 2.0 / 1e-15);

    // A device added later gets fresh entries; earlier ones keep theirs.
    circuit.add_capacitor("C2", a, -1, 1e-6);
    circuit.ensure_stage_buffers();
    EXPECT_EQ(circuit.trbdf2_capacitor_stage, (std::vector<double>{3.0, 0.0, 0.0}));
    EXPECT_EQ(circuit.sdirk_inductor_stage.size(), 3u);
    EXPECT_DOUBLE_EQ(circuit.sdirk_inductor_stage[1], 0.25 / 1e-15);

    // A stage vector shrunk from outside is regrown before the next capture writes it.
    circuit.sdirk_inductor_stage.clear();
    circuit.capture_sdirk_stage1(Eigen::Vector2d(3.0, 0.75), 1e-6, 0.5);
    EXPECT_EQ(circuit.sdirk_inductor_stage.size(), 3u);
}

TEST(HistoryUpdate, InitializeThenTrapezoidalStep) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_capacitor("C1", a, -1, 1e-6);
    circuit.add_inductor("L1", a, -1, 1e-3);
    circuit.set_timestep(1e-6);
    circuit.update_history(Eigen::Vector2d(5.0, 0.2), true);
    const auto& c = std::get<Capacitor>(circuit.devices[0]);
    const auto& l = std::get<Inductor>(circuit.devices[1]);
    EXPECT_EQ(c.previous_voltage, 5.0);
    EXPECT_EQ(c.previous_current, 0.0);
    EXPECT_EQ(l.previous_current, 0.2);
    EXPECT_EQ(l.previous_voltage, 0.0);  // seeded as 0 whatever the state holds

    circuit.update_history(Eigen::Vector2d(6.0, 0.3), false);
    EXPECT_DOUBLE_EQ(c.previous_current, 2.0);
    EXPECT_EQ(c.previous_voltage, 6.0);
    EXPECT_EQ(c.last_voltage, 6.0);
    EXPECT_DOUBLE_EQ(c.last_current, 2.0);
    EXPECT_EQ(l.previous_voltage, 6.0);
    EXPECT_EQ(l.last_current, 0.3);
}

TEST(HistoryUpdate, CapacitorCurrentFollowsTheModeInForce) {
    // A ramp v = 1e6·t over one step of 1 µs: every mode's current is C·dv/dt = 1 A.
    for (Mode mode : all_modes) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        circuit.add_capacitor("C1", a, -1, 1e-6);
        select_mode(circuit, mode, 1e-6);
        auto& c = std::get<Capacitor>(circuit.devices[0]);
        c.previous_current = 1.0;
        circuit.trbdf2_capacitor_stage[0] = 1e6 * circuit.bdf2_h1;
        circuit.sdirk_capacitor_stage[0] = 1e6;
        circuit.update_history(Eigen::VectorXd::Constant(1, 1.0), false);
        EXPECT_NEAR(c.previous_current, 1.0, 1e-9) << mode_name(mode);
    }
}

TEST(HistoryUpdate, ReachesDevicesAddedAfterAnEarlierUpdate) {
    // Resistors between the reactive devices, and devices added once the first update has
    // bound the circuit: every capacitor and inductor takes the state, at any index.
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_resistor("R1", a, -1, 1e3);
    circuit.add_capacitor("C1", a, -1, 1e-6);
    circuit.update_history(Eigen::VectorXd::Constant(1, 2.0), true);
    EXPECT_EQ(std::get<Capacitor>(circuit.devices[1]).previous_voltage, 2.0);

    const int b = circuit.add_node("b");
    circuit.add_resistor("R2", a, b, 1e3);
    circuit.add_inductor("L1", b, -1, 1e-3);
    circuit.add_capacitor("C2", b, -1, 1e-6);
    const Eigen::Vector3d x(4.0, 3.0, 0.5);  // a, b, the inductor's current
    circuit.update_history(x, true);
    EXPECT_EQ(std::get<Capacitor>(circuit.devices[1]).previous_voltage, 4.0);
    EXPECT_EQ(std::get<Inductor>(circuit.devices[3]).previous_current, 0.5);
    EXPECT_EQ(std::get<Capacitor>(circuit.devices[4]).previous_voltage, 3.0);
}
