#include <gtest/gtest.h>

#include <vector>

#include "simulation/simulator/transient_support.hpp"

using namespace tarvex::v1;
using tarvex::testing::fixed_step_options;

TEST(AnalysisStart, ARunFromAnAbsurdStateLeavesNoHistoryForTheNextAnalysis) {
    // 1 V through 1 kΩ into a 1 µF capacitor (initial 0.3 V) and, on its own branch, 1 mH
    // (initial 2 mA) to ground through 1 kΩ.
    const auto build = [](Circuit& c) {
        const int in = c.add_node("in");
        const int out = c.add_node("out");
        const int mid = c.add_node("mid");
        c.add_voltage_source("V1", in, -1, 1.0);
        c.add_resistor("R1", in, out, 1e3);
        c.add_capacitor("C1", out, -1, 1e-6, 0.3);
        c.add_inductor("L1", in, mid, 1e-3, 2e-3);
        c.add_resistor("R2", mid, -1, 1e3);
    };
    Circuit fresh;
    build(fresh);
    const SimulationOptions options = fixed_step_options(1e-4, 1e-6);
    const DCAnalysisResult expected_dc = Simulator(fresh, options).dc_operating_point();
    ASSERT_TRUE(expected_dc.success);
    const Eigen::VectorXd expected_start = fresh.initial_state();
    const SimulationResult expected_run = Simulator(fresh, options).run_transient();
    ASSERT_TRUE(expected_run.success);

    for (const int poisoned : {1, 4}) {  // V(out), I(L1)
        SCOPED_TRACE(poisoned);
        Circuit circuit;
        build(circuit);
        Eigen::VectorXd x0 = Eigen::VectorXd::Zero(circuit.system_size());
        x0[0] = 1.0;
        x0[poisoned] = 1e308;
        // Fails, or holds its state through every step: either way it ends near 1e308.
        const SimulationResult absurd = Simulator(circuit, options).run_transient(x0);
        ASSERT_GT(absurd.states.back().cwiseAbs().maxCoeff(), 1e300);

        const DCAnalysisResult dc = Simulator(circuit, options).dc_operating_point();
        ASSERT_TRUE(dc.success) << dc.message;
        EXPECT_EQ(dc.newton_result.solution, expected_dc.newton_result.solution);
        EXPECT_EQ(circuit.initial_state(), expected_start);
        const SimulationResult run = Simulator(circuit, options).run_transient();
        ASSERT_TRUE(run.success) << run.message;
        EXPECT_EQ(run.time, expected_run.time);
        EXPECT_EQ(run.states.back(), expected_run.states.back());
    }
    // Physics of the DC point: the capacitor open, the inductor shorted.
    EXPECT_NEAR(expected_dc.newton_result.solution[1], 1.0, 1e-6);
    EXPECT_NEAR(expected_dc.newton_result.solution[2], 1.0, 1e-6);
}

TEST(AnalysisStart, ADcPointStartsFromTheInitialTemperatures) {
    // 10 W in 10 Ω behind 10 K/W and 1 mJ/K: about 40 K warmer after 5 ms.
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_voltage_source("V1", a, -1, 10.0);
    circuit.add_resistor("R1", a, -1, 10.0);
    SimulationOptions options = fixed_step_options(5e-3, 1e-5);
    options.thermal.enable = true;
    options.thermal.default_rth = 10.0;
    options.thermal.default_cth = 1e-3;
    Simulator simulator(circuit, options);
    ASSERT_TRUE(simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size())).success);
    ASSERT_GT(circuit.thermal_scale.at(1), 1.1);  // R1 is device 1
    ASSERT_TRUE(simulator.dc_operating_point().success);
    EXPECT_EQ(circuit.thermal_scale, std::vector<double>(2, 1.0));
}
