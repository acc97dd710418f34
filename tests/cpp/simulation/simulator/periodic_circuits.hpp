#pragma once

#include <cmath>
#include <complex>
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

// in -- 40 Ω -- a -- 10 mH -- b -- 10 µF -- ground, driven by 100 V at 1 kHz; unknowns
// in, a, b, then the source and inductor currents. Its start-up transient decays with
// 2L/R = 0.5 ms.
constexpr double rlc_amplitude = 100.0;
constexpr double rlc_resistance = 40.0;
constexpr double rlc_inductance = 10e-3;
constexpr double rlc_capacitance = 10e-6;

inline v1::Circuit sine_driven_rlc() {
    v1::Circuit circuit;
    const int in = circuit.add_node("in");
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    circuit.add_sine_voltage_source("V1", in, -1, v1::SineParams{rlc_amplitude, 0.0, drive_frequency, 0.0});
    circuit.add_resistor("R1", in, a, rlc_resistance);
    circuit.add_inductor("L1", a, b, rlc_inductance);
    circuit.add_capacitor("C1", b, -1, rlc_capacitance);
    return circuit;
}

// Capacitor voltage: the source through Z = R + jωL + 1/(jωC), across 1/(jωC).
inline double rlc_capacitor_voltage(double t) {
    const std::complex<double> j(0.0, 1.0);
    const std::complex<double> zc = 1.0 / (j * drive_omega * rlc_capacitance);
    const std::complex<double> z = rlc_resistance + j * drive_omega * rlc_inductance + zc;
    const std::complex<double> phasor = rlc_amplitude * zc / z;  // of sin(ωt), as the imaginary part
    return std::imag(phasor * std::exp(j * drive_omega * t));
}

}  // namespace tarvex::testing
