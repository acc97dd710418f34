/*
 * Tests the simulator's DC operating point: a divider with a capacitor, an inductor that must act
 * as a short, source stepping that must refuse to run, and which Newton options the DC solve uses.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tarvex/simulation/simulator/simulator.hpp"

using namespace tarvex::v1;

namespace {

// 10 V over 1 kΩ and 3 kΩ: 2.5 mA, 7.5 V at the middle node; the capacitor is open at DC.
Circuit divider() {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int m = circuit.add_node("m");
    // Node -1 is ground throughout, so V1 holds node a at 10 V against it.
    circuit.add_voltage_source("V1", a, -1, 10.0);
    circuit.add_resistor("R1", a, m, 1e3);
    circuit.add_resistor("R2", m, -1, 3e3);
    circuit.add_capacitor("C1", m, -1, 1e-6, 2.0);
    return circuit;
}

}  // namespace

TEST(SimulatorDcPoint, DividerAndTheCircuitsDcSetting) {
    Circuit circuit = divider();
    Simulator simulator(circuit, SimulationOptions{});
    const DCAnalysisResult result = simulator.dc_operating_point();
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.strategy_used, DCStrategy::Direct);
    const Eigen::VectorXd& x = result.newton_result.solution;
    // Two node voltages plus one branch current, so the capacitor adds no unknown and x[2] is V1's
    // current; its sign is left unchecked.
    ASSERT_EQ(x.size(), 3);
    EXPECT_NEAR(x[1], 7.5, 1e-12);
    EXPECT_NEAR(std::abs(x[2]), 2.5e-3, 1e-11);
    // The DC solve leaves the circuit in its DC setting, which these three checks pin down.
    EXPECT_DOUBLE_EQ(circuit.timestep(), 1e6);
    EXPECT_EQ(circuit.integrator, Integrator::BDF1);
    EXPECT_EQ(circuit.companion_order, 1);
}

TEST(SimulatorDcPoint, InductorIsAShortAtDc) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    circuit.add_voltage_source("V1", a, -1, 1.0);
    circuit.add_resistor("R1", a, b, 1.0);
    circuit.add_inductor("L1", b, -1, 1e-3);
    Simulator simulator(circuit, SimulationOptions{});
    const DCAnalysisResult result = simulator.dc_operating_point();
    ASSERT_TRUE(result.success) << result.message;
    // Device 2 is L1, the third one added; its branch carries 1 V over 1 Ω, so 1 A, while node b
    // sits exactly at ground.
    const int inductor_branch = circuit.connections[2].branch_index;
    EXPECT_NEAR(result.newton_result.solution[inductor_branch], 1.0, 1e-12);
    EXPECT_EQ(result.newton_result.solution[b], 0.0);
}

TEST(SimulatorDcPoint, SourceSteppingWithoutScaledSystemFails) {
    Circuit circuit = divider();
    SimulationOptions options;
    options.dc_config.strategy = DCStrategy::SourceStepping;
    Simulator simulator(circuit, options);
    const DCAnalysisResult result = simulator.dc_operating_point();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Source stepping requires scaled system function");
    // The refusal comes before any Newton iteration runs.
    EXPECT_EQ(result.total_newton_iterations, 0);
}

TEST(SimulatorDcPoint, UsesDefaultNewtonOptionsNotTheTransientOnes) {
    Circuit circuit = divider();
    SimulationOptions options;
    // Zero iterations would fail any solve, so success shows the DC point uses default Newton
    // options while the solver keeps the zero.
    options.newton_options.max_iterations = 0;
    Simulator simulator(circuit, options);
    EXPECT_TRUE(simulator.dc_operating_point().success);
    EXPECT_EQ(simulator.newton_solver.options().max_iterations, 0);
}
