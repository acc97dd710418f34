#pragma once

#include <utility>

#include "tarvex/core/circuit.hpp"

namespace tarvex::testing {

// 325 V, 50 Hz into a four-diode bridge, a 470 uF reservoir and 100 Ohm; returns the output
// node "p". The source current is the last unknown. The benchmarks run the same cell.
inline int add_bridge_rectifier(v1::Circuit& circuit) {
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    const int out = circuit.add_node("p");
    circuit.add_sine_voltage_source("Vs", a, b, 325.0, 50.0);
    circuit.add_diode("D1", a, out);
    circuit.add_diode("D2", b, out);
    circuit.add_diode("D3", -1, a);
    circuit.add_diode("D4", -1, b);
    circuit.add_capacitor("C1", out, -1, 470e-6);
    circuit.add_resistor("RL", out, -1, 100.0);
    return out;
}

// 20 V, 50 Hz into a four-diode bridge whose 470 uF reservoir and 50 Ohm load float between
// the rails "p" and "n": with every diode off, only the diodes' leakage ties the rails'
// common level to ground. Returns the rails (p, n).
inline std::pair<int, int> add_floating_bridge_rectifier(v1::Circuit& circuit) {
    const int a = circuit.add_node("a");
    const int p = circuit.add_node("p");
    const int n = circuit.add_node("n");
    circuit.add_sine_voltage_source("Vs", a, -1, 20.0, 50.0);
    circuit.add_diode("D1", a, p);
    circuit.add_diode("D2", -1, p);
    circuit.add_diode("D3", n, a);
    circuit.add_diode("D4", n, -1);
    circuit.add_capacitor("C1", p, n, 470e-6);
    circuit.add_resistor("RL", p, n, 50.0);
    return {p, n};
}

}  // namespace tarvex::testing
