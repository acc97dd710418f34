#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "tarvex/core/circuit.hpp"

namespace tarvex::testing {

// A source V through R into a capacitor C (the state y is its voltage, tau = R C) or into an
// inductor L (y is its current, tau = L / R): y' = (y_final - y) / tau.
struct FirstOrderCircuit {
    v1::Circuit circuit;
    double tau = 0.0;
    double y_final = 0.0;
    Eigen::Index y_index = -1;  // where x holds y
    bool inductive = false;
    double source = 0.0;
    double resistance = 0.0;

    static FirstOrderCircuit rc(double v, double r, double c) {
        FirstOrderCircuit f;
        const int a = f.circuit.add_node("a");
        const int b = f.circuit.add_node("b");
        f.circuit.add_voltage_source("V1", a, -1, v);
        f.circuit.add_resistor("R1", a, b, r);
        f.circuit.add_capacitor("C1", b, -1, c);
        f.tau = r * c;
        f.y_final = v;
        f.y_index = b;
        f.source = v;
        f.resistance = r;
        return f;
    }

    static FirstOrderCircuit rl(double v, double r, double l) {
        FirstOrderCircuit f;
        const int a = f.circuit.add_node("a");
        const int b = f.circuit.add_node("b");
        f.circuit.add_voltage_source("V1", a, -1, v);
        f.circuit.add_resistor("R1", a, b, r);
        f.circuit.add_inductor("L1", b, -1, l);
        f.tau = l / r;
        f.y_final = v / r;
        f.inductive = true;
        f.source = v;
        f.resistance = r;
        const std::vector<std::string> names = f.circuit.signal_names();
        f.y_index = std::find(names.begin(), names.end(), "I(L1)") - names.begin();
        return f;
    }

    // A state at y0 on the solution through it (the source's node at V, the resistor's
    // drop from y0), and the histories holding y0 with the derivative the circuit gives
    // there: a step from it has nothing to catch up with.
    Eigen::VectorXd start_at(double y0) {
        Eigen::VectorXd x = Eigen::VectorXd::Zero(circuit.system_size());
        x[0] = source;
        if (inductive) {
            x[1] = source - resistance * y0;
        }
        x[y_index] = y0;
        circuit.update_history(x, true);
        for (v1::DeviceVariant& device : circuit.devices) {
            if (auto* c = std::get_if<v1::Capacitor>(&device)) {
                c->previous_current = (source - y0) / resistance;
            } else if (auto* l = std::get_if<v1::Inductor>(&device)) {
                l->previous_voltage = source - resistance * y0;
            }
        }
        return x;
    }
};

// One step of dt of y' = (y_final - y) / tau from y0 whose derivative is known, by each
// method's own formula.
inline double backward_euler_update(double y0, double y_final, double z) { return (y0 + z * y_final) / (1.0 + z); }

inline double trapezoidal_update(double y0, double y_final, double z) {
    const double a = 0.5 * z;
    return ((1.0 - a) * y0 + 2.0 * a * y_final) / (1.0 + a);
}

// A trapezoidal stage to gamma dt, then BDF2 through y0, the stage value and the end:
// y2 - y_g / (g (2 - g)) + (1 - g)^2 y0 / (g (2 - g)) = (1 - g) / (2 - g) dt y2'.
inline double trbdf2_update(double y0, double y_final, double z) {
    constexpr double g = 2.0 - std::numbers::sqrt2;
    const double stage = trapezoidal_update(y0, y_final, g * z);
    const double c = (1.0 - g) / (2.0 - g);
    return ((stage - (1.0 - g) * (1.0 - g) * y0) / (g * (2.0 - g)) + c * z * y_final) / (1.0 + c * z);
}

}  // namespace tarvex::testing
