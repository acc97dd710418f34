#pragma once

#include "tarvex/core/circuit.hpp"

namespace tarvex_benchmarks {

// Buck cell: input source, PWM-driven MOSFET, freewheeling diode, LC filter, load.
inline void build_buck_cell(tarvex::v1::Circuit& circuit) {
    const int in = circuit.add_node("in");
    const int gate = circuit.add_node("gate");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    circuit.add_voltage_source("Vin", in, -1, 48.0);
    circuit.add_pwm_voltage_source("Vg", gate, -1, 10.0, 0.0, 1e5, 0.4);
    circuit.add_mosfet("M1", gate, in, sw);
    circuit.add_switch("S_aux", in, sw, false);
    circuit.add_diode("D1", -1, sw);
    circuit.add_inductor("L1", sw, out, 22e-6);
    circuit.add_capacitor("C1", out, -1, 47e-6);
    circuit.add_resistor("Rload", out, -1, 2.4);
}

// Synchronous buck of two ideal switches (1 mΩ on, 1 nS off), high side closed and low side
// open, LC filter and load: piecewise linear.
inline void build_ideal_switch_buck(tarvex::v1::Circuit& circuit) {
    const int in = circuit.add_node("in");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    circuit.add_voltage_source("Vin", in, -1, 48.0);
    circuit.add_switch("S_high", in, sw, true, 1e3, 1e-9);
    circuit.add_switch("S_low", sw, -1, false, 1e3, 1e-9);
    circuit.add_inductor("L1", sw, out, 22e-6);
    circuit.add_capacitor("C1", out, -1, 47e-6);
    circuit.add_resistor("Rload", out, -1, 2.4);
}

}  // namespace tarvex_benchmarks
