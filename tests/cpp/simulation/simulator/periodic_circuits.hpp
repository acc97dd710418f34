#pragma once

#include <cmath>
#include <numbers>

#include "tarvex/core/circuit.hpp"

namespace tarvex::testing {

// Sine-driven first-order circuits (1 V, 1 kHz) whose periodic steady states are known in
// closed form.
constexpr double drive_frequency = 1e3;  // Hz
constexpr double drive_period = 1.0 / drive_frequency;
constexpr double drive_omega = 2.0 * std::numbers::pi * drive_frequency;

// in -- 1 kΩ -- out -- 1 µF -- ground; node out is unknown 1.
constexpr double rc_resistance = 1e3;
constexpr double rc_capacitance = 1e-6;

inline v1::Circuit sine_driven_rc() {
    v1::Circuit circuit;
    const int in = circuit.add_node("in");
    const int out = circuit.add_node("out");
    circuit.add_sine_voltage_source("V1", in, -1, v1::SineParams{1.0, 0.0, drive_frequency, 0.0});
    circuit.add_resistor("R1", in, out, rc_resistance);
    circuit.add_capacitor("C1", out, -1, rc_capacitance);
    return circuit;
}

// Capacitor voltage: the divider 1 / (1 + jωτ) applied to sin(ωt).
inline double rc_capacitor_voltage(double t) {
    const double wt = drive_omega * rc_resistance * rc_capacitance;
    return std::sin(drive_omega * t - std::atan(wt)) / std::sqrt(1.0 + wt * wt);
}

// in -- 10 Ω -- mid -- 1 mH -- ground; the inductor current is the last unknown.
constexpr double rl_resistance = 10.0;
constexpr double rl_inductance = 1e-3;

inline v1::Circuit sine_driven_rl() {
    v1::Circuit circuit;
    const int in = circuit.add_node("in");
    const int mid = circuit.add_node("mid");
    circuit.add_sine_voltage_source("V1", in, -1, v1::SineParams{1.0, 0.0, drive_frequency, 0.0});
    circuit.add_resistor("R1", in, mid, rl_resistance);
    circuit.add_inductor("L1", mid, -1, rl_inductance);
    return circuit;
}

// Inductor current from mid to ground: sin(ωt) / (R + jωL).
inline double rl_inductor_current(double t) {
    const double reactance = drive_omega * rl_inductance;
    return std::sin(drive_omega * t - std::atan(reactance / rl_resistance)) /
           std::hypot(rl_resistance, reactance);
}

}  // namespace tarvex::testing
