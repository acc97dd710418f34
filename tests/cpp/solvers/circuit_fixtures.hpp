#pragma once

#include <gtest/gtest.h>

#include <string>

#include <Eigen/Core>

#include "tarvex/core/circuit.hpp"

namespace tarvex::v1::circuit_fixtures {

// Every row of the residual (the currents leaving each node, the branch equations) vanishes.
inline void expect_kirchhoff(const Circuit& circuit, const Eigen::VectorXd& x, double tolerance = 1e-9) {
    ASSERT_EQ(x.size(), circuit.system_size());
    ASSERT_TRUE(x.allFinite());
    Eigen::VectorXd f;
    circuit.assemble_residual(f, x);
    for (int row = 0; row < circuit.system_size(); ++row) {
        EXPECT_NEAR(f[row], 0.0, tolerance)
            << (row < circuit.num_nodes() ? circuit.node_name(row) : "branch row " + std::to_string(row));
    }
}

// A source, a resistor, a diode, then an equal resistor to ground; the source is the first
// device and nodes are in, a, k.
inline Circuit rectifier(double source_voltage, double resistance) {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int a = circuit.add_node("a");
    const int k = circuit.add_node("k");
    circuit.add_voltage_source("V1", in, -1, source_voltage);
    circuit.add_resistor("R1", in, a, resistance);
    circuit.add_diode("D1", a, k);
    circuit.add_resistor("R2", k, -1, resistance);
    return circuit;
}

// A buck cell with its switch closed: the source Vin into node in, the ideal switch S1
// (g_on, default 1 MS) from in to sw, L1 (100 uH) from sw to out, C1 (100 uF) and the 5 ohm
// load from out to ground. Nodes in, sw, out; branches I(Vin), I(L1).
inline Circuit buck_cell(double volts, double g_on = 1e6) {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    circuit.add_voltage_source("Vin", in, -1, volts);
    circuit.add_switch("S1", in, sw, true, g_on);
    circuit.add_inductor("L1", sw, out, 100e-6);
    circuit.add_capacitor("C1", out, -1, 100e-6);
    circuit.add_resistor("Rload", out, -1, 5.0);
    return circuit;
}

}  // namespace tarvex::v1::circuit_fixtures
