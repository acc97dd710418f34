#include <gtest/gtest.h>

#include "solvers/circuit_fixtures.hpp"
#include "tarvex/simulation/dc_operating_point.hpp"
#include "tarvex/simulation/stepping/switching_profile.hpp"

using namespace tarvex::v1;

namespace {

Circuit divider() {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int m = circuit.add_node("m");
    circuit.add_voltage_source("V1", a, -1, 10.0);
    circuit.add_resistor("R1", a, m, 1e3);
    circuit.add_resistor("R2", m, -1, 4e3);
    circuit.add_capacitor("C1", m, -1, 1e-6, 3.0);  // open at DC whatever its initial voltage
    return circuit;
}

}  // namespace

TEST(DcOperatingPoint, DividerWithDefaultOptions) {
    Circuit circuit = divider();
    const DCAnalysisResult result = compute_dc_operating_point(circuit, SimulationOptions{});
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "Direct solve succeeded");
    EXPECT_EQ(result.strategy_used, DCStrategy::Direct);
    ASSERT_EQ(result.newton_result.solution.size(), 3);
    EXPECT_NEAR(result.newton_result.solution[1], 8.0, 1e-6);
    EXPECT_DOUBLE_EQ(circuit.timestep(), 1e6);
    EXPECT_DOUBLE_EQ(std::get<Capacitor>(circuit.devices[3]).dt, 1e6);
    EXPECT_EQ(circuit.integrator, Integrator::BDF1);
    EXPECT_EQ(circuit.companion_order, 1);
}

TEST(DcOperatingPoint, SourceSteppingNeedsAScaledSystem) {
    Circuit circuit = divider();
    SimulationOptions options;
    options.dc_config.strategy = DCStrategy::SourceStepping;
    const DCAnalysisResult result = compute_dc_operating_point(circuit, options);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Source stepping requires scaled system function");
    EXPECT_EQ(result.total_newton_iterations, 0);
}

TEST(DcOperatingPoint, TransientNewtonOptionsAreNotUsed) {
    Circuit circuit = divider();
    SimulationOptions options;
    options.newton_options.max_iterations = 0;  // would stop any solve that used it
    EXPECT_TRUE(compute_dc_operating_point(circuit, options).success);
}

// A buck cell with the switch closed at its default 1 MS: its rows sum terms of up to
// 4e8 A, yet the operating point is a divider that the first Newton step finds.
TEST(DcOperatingPoint, BuckCellWithIdealSwitchSolvesDirectly) {
    for (double volts : {24.0, 48.0, 400.0}) {
        Circuit circuit = circuit_fixtures::buck_cell(volts);
        const int sw = circuit.get_node("sw");
        const int out = circuit.get_node("out");
        SimulationOptions options;
        adapt_options_to_circuit(options, circuit);
        const DCAnalysisResult result = compute_dc_operating_point(circuit, options);
        ASSERT_TRUE(result.success) << volts << " V: " << result.message;
        EXPECT_EQ(result.strategy_used, DCStrategy::Direct) << volts << " V";
        EXPECT_LE(result.total_newton_iterations, 3) << volts << " V";
        // 1 uOhm of switch in series with 5 Ohm.
        const double expected = volts * 5.0 / (5.0 + 1e-6);
        EXPECT_NEAR(result.newton_result.solution[out], expected, 1e-9 * volts) << volts << " V";
        EXPECT_NEAR(result.newton_result.solution[sw], expected, 1e-9 * volts) << volts << " V";
    }
}

// At DC a capacitor is open and an inductor a short, however large: a 1 F capacitor behind
// 1 MOhm charges to the full source voltage, whatever voltage it was built with or left at
// by an earlier run.
TEST(DcOperatingPoint, CapacitorsOpenAndInductorsShortExactly) {
    for (const double ic : {0.0, 100.0, -1e300}) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        const int b = circuit.add_node("b");
        const int c = circuit.add_node("c");
        circuit.add_voltage_source("V1", a, -1, 10.0);
        circuit.add_resistor("R1", a, b, 1e6);
        circuit.add_capacitor("C1", b, -1, 1.0, ic);
        circuit.add_resistor("R2", a, c, 1e3);
        circuit.add_inductor("L1", c, -1, 1e3, ic);
        std::get<Capacitor>(circuit.devices[2]).previous_voltage = 1e308;
        const DCAnalysisResult result = compute_dc_operating_point(circuit, SimulationOptions{});
        ASSERT_TRUE(result.success) << ic << ": " << result.message;
        const Eigen::VectorXd& x = result.newton_result.solution;
        EXPECT_NEAR(x[b], 10.0, 1e-12) << ic;
        EXPECT_EQ(x[c], 0.0) << ic;
        EXPECT_NEAR(x[circuit.connections[4].branch_index], 10.0 / 1e3, 1e-15) << ic;
    }
}

// Nodes that only capacitors reach keep the charge of the capacitors' initial voltages:
// C1 (1 uF, a to m) and C2 (3 uF, m to ground) across 10 V hold -C1 (Va - Vm) + C2 Vm on m.
TEST(DcOperatingPoint, FloatingNodesKeepTheirCharge) {
    struct ChargeCase {
        double ic1;
        double ic2;
        double expected;  // Vm = (C1 (Va - ic1) + C2 ic2) / (C1 + C2)
    };
    for (const ChargeCase& k : {ChargeCase{0.0, 0.0, 2.5}, {4.0, 1.0, 2.25}, {10.0, 0.0, 0.0}}) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        const int m = circuit.add_node("m");
        const int r = circuit.add_node("r");
        circuit.add_voltage_source("V1", a, -1, 10.0);
        circuit.add_capacitor("C1", a, m, 1e-6, k.ic1);
        circuit.add_capacitor("C2", m, -1, 3e-6, k.ic2);
        // A resistor inside the floating group carries nothing and moves nothing.
        circuit.add_resistor("R1", m, r, 1e3);
        const DCAnalysisResult result = compute_dc_operating_point(circuit, SimulationOptions{});
        ASSERT_TRUE(result.success) << k.ic1 << ", " << k.ic2 << ": " << result.message;
        EXPECT_NEAR(result.newton_result.solution[m], k.expected, 1e-12) << k.ic1 << ", " << k.ic2;
        EXPECT_NEAR(result.newton_result.solution[r], k.expected, 1e-12) << k.ic1 << ", " << k.ic2;
    }
    // A capacitor alone on its node holds its initial voltage.
    Circuit lone;
    const int n = lone.add_node("n");
    lone.add_capacitor("C1", n, -1, 1e-9, 3.0);
    const DCAnalysisResult result = compute_dc_operating_point(lone, SimulationOptions{});
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_NEAR(result.newton_result.solution[n], 3.0, 1e-12);
}
