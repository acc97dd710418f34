#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "../tests/cpp/bridge_rectifier.hpp"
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

// Buck of the examples: a 1 mOhm / 1 nS switch S1 from 48 V, a free-wheeling diode,
// 100 uH / 100 uF filter and 5 Ohm load. Without a duty S1 is left open (a driver sets it);
// with one, a 100 kHz PWM source Vg at that duty drives S1 through its target, with no
// virtual component in the circuit.
inline void build_switch_and_diode_buck(tarvex::v1::Circuit& circuit, std::optional<double> driven_duty = {}) {
    const int in = circuit.add_node("in");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    circuit.add_voltage_source("Vin", in, -1, 48.0);
    if (driven_duty) {
        const int gate = circuit.add_node("gate");
        circuit.add_pwm_voltage_source("Vg", gate, -1, 10.0, 0.0, 1e5, *driven_duty);
    }
    circuit.add_switch("S1", in, sw, false, 1e3, 1e-9);
    circuit.add_diode("D1", -1, sw);
    circuit.add_inductor("L1", sw, out, 100e-6);
    circuit.add_capacitor("C1", out, -1, 100e-6);
    circuit.add_resistor("Rload", out, -1, 5.0);
    if (driven_duty) {
        circuit.bind_switch_driver("Vg", "S1");
    }
}

// 100 sections of 1 kOhm and 1 nF behind a 1 V source: no switch, so the default stack.
inline void build_rc_ladder_100(tarvex::v1::Circuit& circuit) {
    int previous = circuit.add_node("in");
    circuit.add_voltage_source("V1", previous, -1, 1.0);
    for (int k = 0; k < 100; ++k) {
        const int node = circuit.add_node("n" + std::to_string(k));
        circuit.add_resistor("R" + std::to_string(k), previous, node, 1e3);
        circuit.add_capacitor("C" + std::to_string(k), node, -1, 1e-9);
        previous = node;
    }
}

// 10 V, 50 Hz into a diode, 100 uF and 100 Ohm: no switch, so the default stack.
inline void build_half_wave_rectifier(tarvex::v1::Circuit& circuit) {
    const int in = circuit.add_node("in");
    const int out = circuit.add_node("out");
    circuit.add_sine_voltage_source("Vs", in, -1, 10.0, 50.0);
    circuit.add_diode("D1", in, out);
    circuit.add_capacitor("C1", out, -1, 100e-6);
    circuit.add_resistor("R1", out, -1, 100.0);
}

// The device that joins each cell of build_buck_cells to its source.
enum class CellSwitch { Resistor, Diode, MOSFET };

constexpr std::string_view cell_switch_name(CellSwitch device) {
    return device == CellSwitch::Resistor ? "resistor" : device == CellSwitch::Diode ? "diode" : "MOSFET";
}

// count buck cells side by side, each of its own 48 V source: the source reaches the cell's
// switch node through `device` (a 10 mOhm resistor, a diode, or a MOSFET gated by the cell's
// own 100 kHz PWM source at duty 0.4), and a freewheeling diode, 22 uH, 47 uF and 2.4 Ohm
// follow. Only the MOSFETs make it a switching circuit; the other two keep the default stack.
inline void build_buck_cells(tarvex::v1::Circuit& circuit, int count, CellSwitch device) {
    for (int k = 0; k < count; ++k) {
        const std::string index = std::to_string(k);
        const int in = circuit.add_node("in" + index);
        const int sw = circuit.add_node("sw" + index);
        const int out = circuit.add_node("out" + index);
        circuit.add_voltage_source("Vin" + index, in, -1, 48.0);
        switch (device) {
            case CellSwitch::Resistor: circuit.add_resistor("R" + index, in, sw, 0.01); break;
            case CellSwitch::Diode: circuit.add_diode("DS" + index, in, sw); break;
            case CellSwitch::MOSFET: {
                const int gate = circuit.add_node("gate" + index);
                circuit.add_pwm_voltage_source("Vg" + index, gate, -1, 10.0, 0.0, 1e5, 0.4);
                circuit.add_mosfet("M" + index, gate, in, sw);
                break;
            }
        }
        circuit.add_diode("D" + index, -1, sw);
        circuit.add_inductor("L" + index, sw, out, 22e-6);
        circuit.add_capacitor("C" + index, out, -1, 47e-6);
        circuit.add_resistor("Rload" + index, out, -1, 2.4);
    }
}

}  // namespace tarvex_benchmarks
