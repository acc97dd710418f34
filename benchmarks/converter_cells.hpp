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

// 48 V buck at 100 kHz: the PWM source Vg drives S1 through its target, with no virtual
// component in the circuit; diode, 100 uH, 100 uF, 5 Ohm. Switch and diode conduct 1 kS on
// and 1 nS off.
inline void build_driven_buck(tarvex::v1::Circuit& circuit, double duty) {
    const int in = circuit.add_node("in");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    const int gate = circuit.add_node("gate");
    circuit.add_voltage_source("Vin", in, -1, 48.0);
    circuit.add_pwm_voltage_source("Vg", gate, -1, 10.0, 0.0, 1e5, duty);
    circuit.add_switch("S1", in, sw, false, 1e3, 1e-9);
    circuit.add_diode("D1", -1, sw, 1e3, 1e-9);
    circuit.add_inductor("L1", sw, out, 100e-6);
    circuit.add_capacitor("C1", out, -1, 100e-6);
    circuit.add_resistor("R1", out, -1, 5.0);
    circuit.bind_switch_driver("Vg", "S1");
}

// 325 V, 50 Hz into four diodes, a 470 uF reservoir and 100 Ohm; the output is node "p".
inline void build_bridge_rectifier(tarvex::v1::Circuit& circuit) {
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
}

}  // namespace tarvex_benchmarks
