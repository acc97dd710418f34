#include <gtest/gtest.h>

#include "solvers/circuit_fixtures.hpp"
#include "tarvex/simulation/dc_operating_point.hpp"
#include "tarvex/simulation/switching_profile.hpp"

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
        // 1 uOhm of switch in series with 5 Ohm; the inductor's L/dt and the capacitor's
        // C/dt at the DC step are 1e-10 and shift the divider by less than 1e-10.
        const double expected = volts * 5.0 / (5.0 + 1e-6);
        EXPECT_NEAR(result.newton_result.solution[out], expected, 1e-9 * volts) << volts << " V";
        EXPECT_NEAR(result.newton_result.solution[sw], expected, 1e-9 * volts) << volts << " V";
    }
}
