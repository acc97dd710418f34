#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "tarvex/core/assembly_bindings.hpp"
#include "tarvex/core/circuit.hpp"
#include "tarvex/core/companion.hpp"
#include "tarvex/core/device_visit.hpp"
#include "tarvex/core/edge_search.hpp"
#include "tarvex/core/electrical_modifiers.hpp"
#include "tarvex/core/stamp_sink.hpp"
#include "tarvex/core/thermal_scale.hpp"

namespace tarvex::v1 {

// The equations of each device, written once over a sink (stamp_sink.hpp) and a
// companion mode (companion.hpp). The positions a stamp emits depend only on the
// topology and on DC versus transient, never on the state, the time, switch states
// or overrides, so that a factorization can keep its symbolic analysis.

struct DeviceStampInput {
    const Circuit& circuit;
    const AssemblyBindings& bound;  // the circuit's, brought up to date once per assembly
    const StampContext& context;
    const StateView& x;
    const DeviceTerminals& connection;
    std::size_t device;
};

namespace stamps {

// Capacitors are open in DC, but a small conductance keeps their nodes in the matrix.
inline constexpr double dc_capacitor_conductance = 1e-12;
// Holds a forced switch's control node, which nothing else would then constrain.
inline constexpr double control_tie_conductance = 1000.0;

inline double derivative_at(std::span<const double> derivatives, int index) {
    return index >= 0 && static_cast<std::size_t>(index) < derivatives.size()
               ? derivatives[static_cast<std::size_t>(index)]
               : 0.0;
}

// A hotter device conducts less; the thermal service keeps the scale per device.
inline double conductance_scale(const Circuit& circuit, std::size_t device) {
    return device < circuit.thermal_scale.size() ? applied_thermal_scale(circuit.thermal_scale[device]) : 1.0;
}

inline SwitchOverride forced_state(const Circuit& circuit, std::size_t device) {
    if (device < circuit.switch_overrides.size() && circuit.switch_overrides[device].active) {
        return circuit.switch_overrides[device];
    }
    return {};
}

// Emitted whenever the control node is otherwise unconnected, with a zero value
// while no override is in force, so that the position does not come and go.
template <typename Sink>
void stamp_control_tie(Sink& sink, const DeviceStampInput& in, int control, bool forced) {
    const auto& counts = in.circuit.node_device_count;
    if (control < 0 || static_cast<std::size_t>(control) >= counts.size() ||
        counts[static_cast<std::size_t>(control)] >= 2) {
        return;
    }
    sink.matrix(control, control, forced ? control_tie_conductance : 0.0);
    if (forced) {
        sink.residual(control, control_tie_conductance * in.x(control));
    }
}

// Inlined into the device walks, where capacitors and inductors are most of the devices.
template <typename Sink>
[[gnu::always_inline]] inline void stamp_capacitor(Sink& sink, const DeviceStampInput& in, const Capacitor& capacitor) {
    const int a = in.connection.nodes[0];
    const int b = in.connection.nodes[1];
    if (in.context.harmonic_balance()) {
        const auto dv = in.context.node_derivatives;
        stamp_current(sink, a, b, capacitor.capacitance() * (derivative_at(dv, a) - derivative_at(dv, b)));
        return;
    }
    if (in.context.dc()) {
        stamp_resistive(sink, in.x, a, b, dc_capacitor_conductance);
        return;
    }
    if (in.context.operating_point()) {
        return;
    }
    const CapacitorCompanion companion =
        capacitor_companion(in.context, in.device, capacitor.capacitance(), capacitor.previous_voltage,
                            capacitor.previous_current, in.x(a) - in.x(b));
    stamp_conductance(sink, a, b, companion.g);
    stamp_current(sink, a, b, companion.i);
}

template <typename Sink>
[[gnu::always_inline]] inline void stamp_inductor(Sink& sink, const DeviceStampInput& in, const Inductor& inductor) {
    const int a = in.connection.nodes[0];
    const int b = in.connection.nodes[1];
    const int k = in.connection.branch_index;
    if (k < 0) {
        return;
    }
    if (in.context.dc() || in.context.operating_point()) {
        stamp_voltage_branch(sink, in.x, a, b, k, 0.0);
        return;
    }
    // Saturation enters through the inductance at the iterate; J carries no dL/di.
    const double l_eff = in.bound.inductance_at(in.device, in.x(k), inductor.inductance());
    if (in.context.harmonic_balance()) {
        const double di = derivative_at(in.context.branch_derivatives, k - in.context.num_nodes);
        stamp_voltage_branch(sink, in.x, a, b, k, l_eff * di);
        return;
    }
    const InductorCompanion companion =
        inductor_companion(in.context, in.device, l_eff, inductor.previous_current, inductor.previous_voltage);
    stamp_voltage_branch(sink, in.x, a, b, k, companion.r * in.x(k) + companion.h);
    sink.matrix(k, k, -companion.r);
}

template <typename Sink>
[[gnu::always_inline]] inline void stamp_source_branch(Sink& sink, const DeviceStampInput& in, double voltage) {
    const int k = in.connection.branch_index;
    if (k >= 0) {
        stamp_voltage_branch(sink, in.x, in.connection.nodes[0], in.connection.nodes[1], k, voltage);
    }
}

// The current flows from npos through the source into nneg, in every form.
template <typename Sink>
void stamp_current_source(Sink& sink, const DeviceStampInput& in, const CurrentSource& source) {
    stamp_current(sink, in.connection.nodes[0], in.connection.nodes[1], source.current());
}

// The conductances below are those the stamps use at electrothermal scale s; the loss
// account computes each device's dissipation from the same ones.

inline double diode_conductance(const IdealDiode& diode, bool on, double scale) {
    return on ? std::max(diode.g_on / scale, 1e-12) : std::max(diode.g_off / scale, 1e-18);
}

// Transient Newton follows the sign of the iterate (0 V is off).
inline bool diode_conducts(const StateView& x, const DeviceTerminals& connection) {
    return x(connection.nodes[0]) - x(connection.nodes[1]) > 0.0;
}

template <typename Sink>
void stamp_diode(Sink& sink, const DeviceStampInput& in, const IdealDiode& diode) {
    const int a = in.connection.nodes[0];
    const int k = in.connection.nodes[1];
    // DC follows the stored state.
    const bool on = in.context.dc() ? diode.conducting : diode_conducts(in.x, in.connection);
    stamp_resistive(sink, in.x, a, k, diode_conductance(diode, on, conductance_scale(in.circuit, in.device)));
}

template <typename Sink>
[[gnu::always_inline]] inline void stamp_switch(Sink& sink, const DeviceStampInput& in, const IdealSwitch& sw) {
    stamp_resistive(sink, in.x, in.connection.nodes[0], in.connection.nodes[1], sw.closed ? sw.g_on : sw.g_off);
}

// Conductance of a voltage-controlled switch at control voltage v: its forced state, else
// a smooth transition 2 per volt wide centred on the threshold.
inline double vcswitch_conductance(const VoltageControlledSwitch& sw, SwitchOverride forced, double v) {
    if (forced.active) {
        return forced.state ? sw.g_on : sw.g_off;
    }
    const double tau = std::tanh(2.0 * (v - sw.v_threshold));
    return sw.g_off + (sw.g_on - sw.g_off) * (tau + 1.0) * 0.5;
}

template <typename Sink>
void stamp_vcswitch(Sink& sink, const DeviceStampInput& in, const VoltageControlledSwitch& sw) {
    const int c = in.connection.nodes[0];
    const int t1 = in.connection.nodes[1];
    const int t2 = in.connection.nodes[2];
    const SwitchOverride forced = forced_state(in.circuit, in.device);
    if (in.context.dc()) {
        // The control voltage is not evaluated in DC.
        const double g = forced.active && forced.state ? sw.g_on : sw.g_off;
        stamp_resistive(sink, in.x, t1, t2, std::max(g, 1e-18));
        return;
    }
    stamp_control_tie(sink, in, c, forced.active);
    const double g = vcswitch_conductance(sw, forced, in.x(c));
    double dg = 0.0;
    if (!forced.active) {
        const double tau = std::tanh(2.0 * (in.x(c) - sw.v_threshold));
        dg = (sw.g_on - sw.g_off) * (1.0 - tau * tau);
    }
    stamp_conductance(sink, t1, t2, g);
    const double v = in.x(t1) - in.x(t2);
    if (c >= 0 && t1 >= 0) {
        sink.matrix(t1, c, v * dg);
    }
    if (c >= 0 && t2 >= 0) {
        sink.matrix(t2, c, -v * dg);
    }
    stamp_current(sink, t1, t2, g * v);
}

struct DrainCurrent {
    double id = 0.0;   // current into the drain row, source row gets −id
    double gm = 0.0;   // ∂id/∂V(gate)
    double gds = 0.0;  // ∂id/∂V(drain); ∂id/∂V(source) = −(gm + gds)
};

// Level-1 square law with channel-length modulation, in NMOS terms; σ mirrors PMOS.
inline DrainCurrent mosfet_drain_current(const MOSFET::Params& p, double kp, double g_off, double vg, double vd,
                                         double vs) {
    const double sigma = p.is_nmos ? 1.0 : -1.0;
    const double vgs = sigma * (vg - vs);
    const double vds = sigma * (vd - vs);
    if (vgs <= p.vth) {
        return {sigma * g_off * vds, 0.0, g_off};
    }
    const double vov = vgs - p.vth;
    const double clm = 1.0 + p.lambda_ * vds;
    if (vov <= vds) {
        const double i0 = 0.5 * kp * vov * vov;
        return {sigma * i0 * clm, kp * vov * clm, i0 * p.lambda_};
    }
    const double i0 = kp * (vov * vds - 0.5 * vds * vds);
    return {sigma * i0 * clm, kp * vds * clm, i0 * p.lambda_ + kp * (vov - vds) * clm};
}

// The channel conductance of a MOSFET forced on or off.
inline double mosfet_forced_conductance(const MOSFET::Params& p, bool on, double scale) {
    return on ? std::max(p.kp / scale, 1e-6) : std::max(p.g_off / scale, 1e-18);
}

// Transient drain current: a plain conductance while an override is in force.
inline DrainCurrent mosfet_current(const MOSFET::Params& p, double scale, SwitchOverride forced, double vg, double vd,
                                   double vs) {
    if (forced.active) {
        const double gc = mosfet_forced_conductance(p, forced.state, scale);
        return {gc * (vd - vs), 0.0, gc};
    }
    return mosfet_drain_current(p, p.kp / scale, p.g_off / scale, vg, vd, vs);
}

template <typename Sink>
void stamp_mosfet(Sink& sink, const DeviceStampInput& in, const MOSFET& mosfet) {
    const int g = in.connection.nodes[0];
    const int d = in.connection.nodes[1];
    const int s = in.connection.nodes[2];
    const MOSFET::Params& p = mosfet.params();
    const double scale = conductance_scale(in.circuit, in.device);
    const SwitchOverride forced = forced_state(in.circuit, in.device);
    if (in.context.dc()) {
        stamp_resistive(sink, in.x, d, s, mosfet_forced_conductance(p, forced.active && forced.state, scale));
        return;
    }
    stamp_control_tie(sink, in, g, forced.active);
    const DrainCurrent current = mosfet_current(p, scale, forced, in.x(g), in.x(d), in.x(s));
    // The gate columns are emitted also while forced, where their value is 0.
    if (d >= 0) {
        sink.matrix(d, d, current.gds);
        if (s >= 0) {
            sink.matrix(d, s, -(current.gds + current.gm));
        }
        if (g >= 0) {
            sink.matrix(d, g, current.gm);
        }
    }
    if (s >= 0) {
        sink.matrix(s, s, current.gds + current.gm);
        if (d >= 0) {
            sink.matrix(s, d, -current.gds);
        }
        if (g >= 0) {
            sink.matrix(s, g, -current.gm);
        }
    }
    stamp_current(sink, d, s, current.id);
}

// Transient state of the collector-emitter path; a forced state replaces the gate test.
inline bool igbt_conducts(const IGBT::Params& p, SwitchOverride forced, double vg, double vc, double ve) {
    return forced.active ? forced.state : vg - ve > p.vth && vc - ve > 0.0;
}

// Transient collector-emitter conductance.
inline double igbt_conductance(const IGBT::Params& p, double scale, SwitchOverride forced, double vg, double vc,
                               double ve) {
    return (igbt_conducts(p, forced, vg, vc, ve) ? p.g_on : p.g_off) / scale;
}

template <typename Sink>
void stamp_igbt(Sink& sink, const DeviceStampInput& in, const IGBT& igbt) {
    const int g = in.connection.nodes[0];
    const int c = in.connection.nodes[1];
    const int e = in.connection.nodes[2];
    const IGBT::Params& p = igbt.params();
    const double scale = conductance_scale(in.circuit, in.device);
    const SwitchOverride forced = forced_state(in.circuit, in.device);
    if (in.context.dc()) {
        const double conductance = forced.active && forced.state ? std::max(p.g_on / scale, 1e-6)
                                                                 : std::max(p.g_off / scale, 1e-18);
        stamp_resistive(sink, in.x, c, e, conductance);
        return;
    }
    stamp_control_tie(sink, in, g, forced.active);
    stamp_resistive(sink, in.x, c, e, igbt_conductance(p, scale, forced, in.x(g), in.x(c), in.x(e)));
}

// Ideal N:1 transformer: V(p1) − V(p2) = N·(V(s1) − V(s2)) and I2 = −N·I1, each branch
// current flowing from the first terminal of its winding to the second.
template <typename Sink>
void stamp_transformer(Sink& sink, const DeviceStampInput& in, const Transformer& transformer) {
    const int p1 = in.connection.nodes[0];
    const int p2 = in.connection.nodes[1];
    const int s1 = in.connection.nodes[2];
    const int s2 = in.connection.nodes[3];
    const int k1 = in.connection.branch_index;
    const int k2 = in.connection.branch_index2;
    if (k1 < 0 || k2 < 0) {
        return;
    }
    const double n = transformer.turns_ratio;
    auto entry = [&](int row, int col, double value) {
        if (row >= 0 && col >= 0) {
            sink.matrix(row, col, value);
        }
    };
    entry(p1, k1, 1.0);
    entry(p2, k1, -1.0);
    entry(s1, k2, 1.0);
    entry(s2, k2, -1.0);
    entry(k1, p1, 1.0);
    entry(k1, p2, -1.0);
    entry(k1, s1, -n);
    entry(k1, s2, n);
    entry(k2, k1, n);
    entry(k2, k2, 1.0);
    const StateView& x = in.x;
    sink.residual(k1, (x(p1) - x(p2)) - n * (x(s1) - x(s2)));
    sink.residual(k2, x(k2) + n * x(k1));
    stamp_current(sink, p1, p2, x(k1));
    stamp_current(sink, s1, s2, x(k2));
}

}  // namespace stamps

// The voltage a waveform source stamps in a context.
inline double source_voltage(const PWMVoltageSource& d, const StampContext& context) {
    return context.dc()                  ? d.voltage_at(0.0)
           : context.sources_before_edge ? d.voltage_before(context.time, edge_before_step_end * context.edge_reach)
                                         : d.voltage_at(context.time, context.edge_reach);
}
inline double source_voltage(const SineVoltageSource& d, const StampContext& context) {
    return context.dc() ? d.params().offset : d.voltage_at(context.time);
}
inline double source_voltage(const PulseVoltageSource& d, const StampContext& context) {
    return context.dc()                  ? d.params().v_initial
           : context.sources_before_edge ? d.voltage_before(context.time, edge_before_step_end * context.edge_reach)
                                         : d.voltage_at(context.time, context.edge_reach);
}

// One entry per DeviceVariant alternative, in variant order. A visitor holding the sink and
// the input once, rather than a table of lambdas that each capture both, which a walk would
// build anew for every device.
template <typename Sink>
struct DeviceStamper {
    Sink& sink;
    const DeviceStampInput& in;

    void operator()(const Resistor&) const {}  // its conductance is in the circuit's list
    void operator()(const Capacitor& d) const { stamps::stamp_capacitor(sink, in, d); }
    void operator()(const Inductor& d) const { stamps::stamp_inductor(sink, in, d); }
    // The sources and switches of a switching converter are stamped at every step: in line,
    // where the compiler would otherwise call them.
    [[gnu::always_inline]] void operator()(const VoltageSource& d) const {
        stamps::stamp_source_branch(sink, in, d.voltage());
    }
    void operator()(const CurrentSource& d) const { stamps::stamp_current_source(sink, in, d); }
    void operator()(const IdealDiode& d) const { stamps::stamp_diode(sink, in, d); }
    [[gnu::always_inline]] void operator()(const IdealSwitch& d) const { stamps::stamp_switch(sink, in, d); }
    void operator()(const VoltageControlledSwitch& d) const { stamps::stamp_vcswitch(sink, in, d); }
    void operator()(const MOSFET& d) const { stamps::stamp_mosfet(sink, in, d); }
    void operator()(const IGBT& d) const { stamps::stamp_igbt(sink, in, d); }
    [[gnu::always_inline]] void operator()(const PWMVoltageSource& d) const {
        stamps::stamp_source_branch(sink, in, source_voltage(d, in.context));
    }
    void operator()(const SineVoltageSource& d) const {
        stamps::stamp_source_branch(sink, in, source_voltage(d, in.context));
    }
    void operator()(const PulseVoltageSource& d) const {
        stamps::stamp_source_branch(sink, in, source_voltage(d, in.context));
    }
    void operator()(const Transformer& d) const { stamps::stamp_transformer(sink, in, d); }
};

// Inlined into the device walks, so that a device's stamp costs no call on top of its few
// entries.
template <typename Sink>
[[gnu::always_inline]] inline void stamp_device(Sink& sink, const DeviceStampInput& in, const DeviceVariant& device) {
    visit_device(device, DeviceStamper<Sink>{sink, in});
}

// Mutual inductance of every coupled_inductor, after all devices; not part of DC. `bound` is
// the circuit's bindings, already brought up to date by the caller's assembly.
template <typename Sink>
void stamp_couplings(Sink& sink, const Circuit& circuit, const AssemblyBindings& bound, const StampContext& context,
                     const StateView& x) {
    const int n = circuit.system_size();
    for (const MagneticCoupling& coupling : bound.couplings) {
        const auto* inductor1 = std::get_if<Inductor>(&circuit.devices[coupling.device1]);
        const auto* inductor2 = std::get_if<Inductor>(&circuit.devices[coupling.device2]);
        const int k1 = circuit.connections[coupling.device1].branch_index;
        const int k2 = circuit.connections[coupling.device2].branch_index;
        if (inductor1 == nullptr || inductor2 == nullptr || k1 < 0 || k1 >= n || k2 < 0 || k2 >= n) {
            continue;
        }
        const double i1 = x(k1);
        const double i2 = x(k2);
        const double l1 = bound.inductance_at(coupling.device1, i1, inductor1->inductance());
        const double l2 = bound.inductance_at(coupling.device2, i2, inductor2->inductance());
        const double m = std::sqrt(std::max(l1 * l2, 0.0)) * coupling.k;
        const bool coupled = std::abs(m) > 1e-18;
        if (context.harmonic_balance()) {
            const auto di = context.branch_derivatives;
            const auto p1 = static_cast<std::size_t>(k1 - context.num_nodes);
            const auto p2 = static_cast<std::size_t>(k2 - context.num_nodes);
            if (coupled && p1 < di.size() && p2 < di.size()) {
                sink.residual(k1, -m * di[p2]);
                sink.residual(k2, -m * di[p1]);
            }
            continue;
        }
        if (!coupled) {
            sink.matrix(k1, k2, 0.0);
            sink.matrix(k2, k1, 0.0);
            continue;
        }
        const MutualCompanion mutual = mutual_companion(context, coupling.device1, coupling.device2, m,
                                                        inductor1->previous_current, inductor2->previous_current);
        sink.matrix(k1, k2, -mutual.r);
        sink.matrix(k2, k1, -mutual.r);
        sink.residual(k1, -mutual.r * i2 + mutual.q2);
        sink.residual(k2, -mutual.r * i1 + mutual.q1);
    }
}

template <typename Sink>
void stamp_couplings(Sink& sink, const Circuit& circuit, const StampContext& context, const StateView& x) {
    stamp_couplings(sink, circuit, circuit.assembly_bindings(), context, x);
}

}  // namespace tarvex::v1
