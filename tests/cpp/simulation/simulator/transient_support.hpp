#pragma once

#include <cmath>

#include "tarvex/simulation/simulator/simulator.hpp"

namespace tarvex::testing {

// 1 V step into 1 kΩ and 1 µF (RC = 1 ms); node "out" is the capacitor voltage.
struct RcStep {
    static constexpr double rc = 1e-3;
    v1::Circuit circuit;
    int out = -1;

    RcStep() {
        const int in = circuit.add_node("in");
        out = circuit.add_node("out");
        circuit.add_voltage_source("V1", in, -1, 1.0);
        circuit.add_resistor("R1", in, out, 1e3);
        circuit.add_capacitor("C1", out, -1, 1e-6);
    }

    // Capacitor voltage of the step from rest.
    static double response(double t) { return 1.0 - std::exp(-t / rc); }
    Eigen::VectorXd zero_state() const { return Eigen::VectorXd::Zero(circuit.system_size()); }
};

// A buck whose PWM source Vg (0/10 V) drives its switch S1 through its target, with an ideal
// diode D1, L1, C1 and the load R1; switch and diode conduct g_on on and g_off off, so
// between edges the circuit is linear. Returns the output node; the caller refreshes the
// topology once it has added what else it needs.
inline int add_driven_buck(v1::Circuit& circuit, double vin, double inductance, double capacitance, double load,
                           double period, double duty, double g_on, double g_off) {
    const int in = circuit.add_node("in");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    const int gate = circuit.add_node("gate");
    circuit.add_voltage_source("Vin", in, -1, vin);
    circuit.add_pwm_voltage_source("Vg", gate, -1, 10.0, 0.0, 1.0 / period, duty);
    circuit.add_switch("S1", in, sw, false, g_on, g_off);
    circuit.add_diode("D1", -1, sw, g_on, g_off);
    circuit.add_inductor("L1", sw, out, inductance);
    circuit.add_capacitor("C1", out, -1, capacitance);
    circuit.add_resistor("R1", out, -1, load);
    circuit.bind_switch_driver("Vg", "S1");
    return out;
}

// A buck's linear system between edges on the state (inductor current, capacitor voltage, 1),
// with g_high conducting from the input to the switch node and g_low from ground to it: the
// switch node sits at (g_high vin - i_L) / (g_high + g_low).
inline Eigen::Matrix3d buck_state_matrix(double vin, double inductance, double capacitance, double load,
                                         double g_high, double g_low) {
    const double g = g_high + g_low;
    Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
    m(0, 0) = -1.0 / (g * inductance);
    m(0, 1) = -1.0 / inductance;
    m(0, 2) = g_high * vin / (g * inductance);
    m(1, 0) = 1.0 / capacitance;
    m(1, 1) = -1.0 / (load * capacitance);
    return m;
}

// Options of a fixed-step run from 0 to tstop with step dt.
inline v1::SimulationOptions fixed_step_options(double tstop, double dt) {
    v1::SimulationOptions options;
    options.tstop = tstop;
    options.dt = dt;
    options.set_step_mode(v1::TransientStepMode::Fixed);
    return options;
}

// Stops the run at the first poll, counting the polls.
class StopAtOnce : public tarvex::SimulationControl {
public:
    bool should_stop() override {
        ++polls;
        return true;
    }
    bool is_paused() override { return false; }
    void wait_while_paused() override {}
    int polls = 0;
};

}  // namespace tarvex::testing
