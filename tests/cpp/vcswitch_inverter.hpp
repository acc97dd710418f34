#pragma once

#include <cmath>
#include <string>

#include "tarvex/core/circuit.hpp"

namespace tarvex::testing {

// Three legs of voltage-controlled switches (threshold 10 V) across a 400 V bus, each gated
// by a complementary pair of 0 / 20 V PWM sources of 10 kHz whose duty callback gives
// 0.5 + 0.4 sin(2 pi 50 t - k 2 pi / 3), into a wye of 5 Ohm and 10 mH with a floating
// neutral; returns the neutral node "n". Its time average over a mains period is exactly
// half the bus. The benchmarks run the same inverter.
inline int add_vcswitch_inverter(v1::Circuit& circuit) {
    constexpr double pi = 3.141592653589793;
    const int bus = circuit.add_node("bus");
    const int neutral = circuit.add_node("n");
    circuit.add_voltage_source("Vbus", bus, -1, 400.0);
    for (int k = 0; k < 3; ++k) {
        const std::string leg = std::to_string(k);
        const int a = circuit.add_node("a" + leg);
        const int mid = circuit.add_node("m" + leg);
        const int high_gate = circuit.add_node("gh" + leg);
        const int low_gate = circuit.add_node("gl" + leg);
        const auto duty = [k](double t) { return 0.5 + 0.4 * std::sin(2.0 * pi * 50.0 * t - k * 2.0 * pi / 3.0); };
        circuit.add_pwm_voltage_source("PH" + leg, high_gate, -1, 20.0, 0.0, 1e4, 0.5);
        circuit.set_pwm_duty_callback("PH" + leg, duty);
        circuit.add_pwm_voltage_source("PL" + leg, low_gate, -1, 0.0, 20.0, 1e4, 0.5);
        circuit.set_pwm_duty_callback("PL" + leg, duty);
        circuit.add_vcswitch("SH" + leg, high_gate, bus, a, 10.0);
        circuit.add_vcswitch("SL" + leg, low_gate, a, -1, 10.0);
        circuit.add_resistor("R" + leg, a, mid, 5.0);
        circuit.add_inductor("L" + leg, mid, neutral, 10e-3);
    }
    return neutral;
}

}  // namespace tarvex::testing
