#pragma once

#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include "tarvex/core/circuit.hpp"
#include "test_support.hpp"

namespace assembly_support {

using tarvex::v1::Circuit;

inline Eigen::MatrixXd dense(const Circuit::SparseMatrix& m) { return Eigen::MatrixXd(m); }

struct Assembled {
    Eigen::MatrixXd J;
    Eigen::VectorXd f;
};

inline Assembled jacobian_at(Circuit& circuit, const Eigen::VectorXd& x) {
    Circuit::SparseMatrix J;
    Eigen::VectorXd f;
    circuit.assemble_jacobian(J, f, x);
    return {dense(J), f};
}

// The devices' stamps alone: the assembly less the shunts that tie the circuit's floating
// node groups to ground, for a test circuit that grounds none of a device's terminals.
inline Assembled device_stamps_at(Circuit& circuit, const Eigen::VectorXd& x) {
    Assembled assembled = jacobian_at(circuit, x);
    for (const tarvex::v1::FloatingNodeGroup& group : circuit.assembly_bindings().floating_nodes) {
        assembled.J(group.row, group.row) -= tarvex::v1::floating_node_conductance;
        assembled.f[group.row] -= tarvex::v1::floating_node_conductance * x[group.row];
    }
    return assembled;
}

struct DcSystem {
    Eigen::MatrixXd G;
    Eigen::VectorXd b;
};

inline DcSystem dc_system(Circuit& circuit) {
    Circuit::SparseMatrix G;
    Eigen::VectorXd b;
    circuit.assemble_dc(G, b);
    return {dense(G), b};
}

// One Newton step from x0; exact for a circuit that is linear at x0.
inline Eigen::VectorXd newton_step(Circuit& circuit, const Eigen::VectorXd& x0) {
    const Assembled a = jacobian_at(circuit, x0);
    return x0 - a.J.fullPivLu().solve(a.f);
}

inline void add_virtual(Circuit& circuit, std::string type, std::string name,
                        std::unordered_map<std::string, double> numeric = {},
                        std::unordered_map<std::string, std::string> metadata = {}) {
    tarvex::v1::VirtualComponent component;
    component.type = std::move(type);
    component.name = std::move(name);
    component.numeric_params = std::move(numeric);
    component.metadata = std::move(metadata);
    circuit.virtual_component_list.push_back(std::move(component));
}

using tarvex::testing::thrown_message;

// The companion modes a transient assembly can be in, with the circuit fields that select them.
enum class Mode { Trapezoidal, BackwardEuler, VariableBdf2, Sdirk };

inline const char* mode_name(Mode mode) {
    switch (mode) {
        case Mode::Trapezoidal: return "trapezoidal";
        case Mode::BackwardEuler: return "backward Euler";
        case Mode::VariableBdf2: return "variable BDF2";
        case Mode::Sdirk: return "SDIRK";
    }
    return "";
}

inline constexpr Mode all_modes[] = {Mode::Trapezoidal, Mode::BackwardEuler, Mode::VariableBdf2, Mode::Sdirk};

// h is the full step; the multistage modes split it the way the TR-BDF2 and SDIRK2 steps do.
inline void select_mode(Circuit& circuit, Mode mode, double h) {
    circuit.set_timestep(h);
    circuit.multistage_active = false;
    circuit.multistage_kind = 0;
    circuit.companion_order = mode == Mode::BackwardEuler ? 1 : 2;
    if (mode == Mode::VariableBdf2) {
        const double gamma = 0.5857864376269049;
        circuit.multistage_active = true;
        circuit.multistage_kind = 1;
        circuit.bdf2_h1 = gamma * h;
        circuit.bdf2_h2 = h - gamma * h;
    } else if (mode == Mode::Sdirk) {
        circuit.multistage_active = true;
        circuit.multistage_kind = 2;
        circuit.sdirk_h = h;
        circuit.sdirk_a21 = 0.7071067811865476;
        circuit.sdirk_gamma = 0.2928932188134524;
    }
    circuit.ensure_stage_buffers();
}

// A circuit with every device kind, a coupled pair, a saturable inductor, a forced
// MOSFET whose gate nothing else touches and a non-default thermal scale.
inline void build_every_device(Circuit& circuit) {
    const int in = circuit.add_node("in");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    const int g1 = circuit.add_node("g1");
    const int g2 = circuit.add_node("g2");
    const int c1 = circuit.add_node("c1");
    const int p1 = circuit.add_node("p1");
    const int s1 = circuit.add_node("s1");
    const int fg = circuit.add_node("fg");
    circuit.add_voltage_source("V1", in, -1, 12.0);
    circuit.add_resistor("R1", in, sw, 1.0);
    circuit.add_capacitor("C1", out, -1, 1e-6, 0.5);
    circuit.add_inductor("L1", sw, out, 1e-3, 0.1);
    circuit.add_inductor("L2", p1, -1, 2e-3);
    circuit.add_current_source("I1", -1, out, 1e-3);
    circuit.add_diode("D1", -1, sw);
    circuit.add_switch("S1", sw, out, true);
    circuit.add_vcswitch("W1", c1, sw, out);
    circuit.add_mosfet("M1", g1, in, sw);
    tarvex::v1::MOSFET::Params pmos;
    pmos.is_nmos = false;
    circuit.add_mosfet("M2", fg, out, in, pmos);
    circuit.add_igbt("Q1", g2, sw, -1);
    circuit.add_pwm_voltage_source("P1", g1, -1, 10.0, 0.0, 1e4, 0.3);
    circuit.add_sine_voltage_source("SIN1", g2, -1, 8.0, 50.0, 4.0);
    tarvex::v1::PulseParams pulse;
    pulse.v_pulse = 5.0;
    pulse.t_width = 1e-3;
    circuit.add_pulse_voltage_source("PU1", c1, -1, pulse);
    circuit.add_transformer("T1", p1, -1, s1, -1, 2.0);
    circuit.add_resistor("RL", s1, -1, 10.0);
    add_virtual(circuit, "coupled_inductor", "K1", {{"k", 0.6}},
                {{"target_component_1", "L1"}, {"target_component_2", "L2"}});
    add_virtual(circuit, "saturable_inductor", "SAT1", {{"saturation_current", 0.5}}, {{"target_component", "L1"}});
    circuit.set_switch_state("M2", true);
    circuit.thermal_scale.assign(circuit.num_devices(), 1.0);
    circuit.thermal_scale[circuit.device_index_by_name.at("D1")] = 1.5;
}

}  // namespace assembly_support
