#include <algorithm>
#include <variant>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/device_stamps.hpp"

namespace tarvex::v1 {

namespace {

// A device whose transient Jacobian entries are the same at every iterate of a step.
bool entries_fixed_in_step(const DeviceVariant& device, const AssemblyBindings& bound, std::size_t d) {
    if (std::holds_alternative<Inductor>(device)) {
        return d >= bound.saturation_by_device.size() || bound.saturation_by_device[d] < 0;
    }
    return !std::holds_alternative<IdealDiode>(device) && !std::holds_alternative<VoltageControlledSwitch>(device) &&
           !std::holds_alternative<MOSFET>(device) && !std::holds_alternative<IGBT>(device);
}

// A waveform source's voltage within a step, which depends on nothing but the context;
// false for any other device, and for a PWM source whose duty a callback gives (the
// callback is asked at every evaluation, held or not).
bool step_source_voltage(const DeviceVariant& device, const StampContext& context, double& value) {
    if (const auto* pwm = std::get_if<PWMVoltageSource>(&device)) {
        if (pwm->has_duty_callback()) {
            return false;
        }
        value = source_voltage(*pwm, context);
        return true;
    }
    if (const auto* sine = std::get_if<SineVoltageSource>(&device)) {
        value = source_voltage(*sine, context);
        return true;
    }
    if (const auto* pulse = std::get_if<PulseVoltageSource>(&device)) {
        value = source_voltage(*pulse, context);
        return true;
    }
    return false;
}

// One listed device as the assembly's walk stamps it.
template <typename Sink>
void stamp_listed(Sink& sink, const DeviceStampInput& in, const DeviceVariant& device) {
    if (const auto* capacitor = std::get_if<Capacitor>(&device)) {
        stamps::stamp_capacitor(sink, in, *capacitor);
    } else if (const auto* inductor = std::get_if<Inductor>(&device)) {
        stamps::stamp_inductor(sink, in, *inductor);
    } else {
        stamp_device(sink, in, device);
    }
}

}  // namespace

// The walk of a transient assemble_system_in (conductances, listed devices, couplings, shunts)
// through the same slot sink, so that J, f and the triplets come out as its; it also
// records where each listed device's entries begin.
bool Circuit::assemble_jacobian_holding_stamps(SparseMatrix& J, Vector& f, const Vector& x) {
    const BusyScope busy = busy_scope();
    // These write the triplets in their own walk.
    conductance_prefix_known = false;
    check_state_length(x.size(), "State vector");
    const int n = system_size();
    held_layout_known = false;
    if (!jacobian_pattern.holds_structure_of(J, n)) {
        return false;
    }
    const AssemblyBindings& bound = assembly_bindings();
    const StampContext context = transient_stamp_context(*this);
    const StateView state{x.data(), 1};
    const std::size_t count = jacobian_pattern.count();
    const std::vector<std::size_t>& listed = bound.stamped_devices;
    f.resize(n);
    f.setZero();
    jacobian_triplets.resize(count);
    double* values = J.valuePtr();
    std::fill(values, values + J.nonZeros(), 0.0);
    held_entry_begin.resize(listed.size() + 1);
    held_kind.resize(listed.size());
    held_source_voltage.resize(listed.size());
    JacobianSlotSink direct{jacobian_pattern.row_data(), jacobian_pattern.col_data(), jacobian_pattern.slot_data(),
                            count, jacobian_triplets.data(), values, f.data()};
    try {
        for (const ConductanceStamp& conductance : conductances) {
            stamp_resistive(direct, state, conductance.node_a, conductance.node_b, conductance.g);
        }
        for (std::size_t k = 0; k < listed.size(); ++k) {
            const std::size_t d = listed[k];
            held_entry_begin[k] = direct.emitted;
            const DeviceStampInput in{*this, bound, context, state, bound.terminals[d], d};
            if (step_source_voltage(devices[d], context, held_source_voltage[k])) {
                held_kind[k] = HeldKind::source;
                stamps::stamp_source_branch(direct, in, held_source_voltage[k]);
                continue;
            }
            held_kind[k] = entries_fixed_in_step(devices[d], bound, d) ? HeldKind::fixed : HeldKind::stamped;
            stamp_listed(direct, in, devices[d]);
        }
        held_entry_begin[listed.size()] = direct.emitted;
        stamp_couplings(direct, *this, bound, context, state);
        stamp_floating_node_shunts(direct, bound.floating_nodes, state);
    } catch (...) {
        jacobian_triplets.clear();
        throw;
    }
    if (!direct.all_same()) {
        return false;
    }
    remember_jacobian_conductances(context);
    ++jacobian_assembly_count;
    held_context = context;
    held_layout_known = true;
    return true;
}

// The same walk again. The entries of the conductances and of the devices whose entries are
// fixed in the step are added from the triplets the holding assembly left, in emission
// order, and those devices stamp their residual only, as they would in a full assembly (a
// waveform source with the voltage it had there); so J and f are a full assembly's bit for
// bit.
bool Circuit::assemble_jacobian_from_held_stamps(SparseMatrix& J, Vector& f, const Vector& x) {
    const BusyScope busy = busy_scope();
    // These write the triplets in their own walk.
    conductance_prefix_known = false;
    check_state_length(x.size(), "State vector");
    const int n = system_size();
    const std::size_t count = jacobian_pattern.count();
    // The bindings and the context are those of the holding assembly: nothing they are made
    // of changes while the stamps are held.
    const AssemblyBindings& bound = bindings;
    const StampContext& context = held_context;
    const std::vector<std::size_t>& listed = bound.stamped_devices;
    if (!jacobian_pattern.holds_structure_of(J, n) || jacobian_triplets.size() != count ||
        held_entry_begin.size() != listed.size() + 1) {
        held_layout_known = false;
        return false;
    }
    const StateView state{x.data(), 1};
    f.resize(n);
    f.setZero();
    double* values = J.valuePtr();
    std::fill(values, values + J.nonZeros(), 0.0);
    const Triplet* held = jacobian_triplets.data();
    const int* slots = jacobian_pattern.slot_data();
    const auto add_held = [&](std::size_t begin, std::size_t end) {
        for (std::size_t e = begin; e < end; ++e) {
            values[slots[e]] += held[e].value();
        }
    };
    ResidualSink residual{f.data()};
    JacobianSlotSink direct{jacobian_pattern.row_data(), jacobian_pattern.col_data(), slots, count,
                            jacobian_triplets.data(), values, f.data()};
    try {
        add_held(0, held_entry_begin[0]);
        for (const ConductanceStamp& conductance : conductances) {
            stamp_resistive(residual, state, conductance.node_a, conductance.node_b, conductance.g);
        }
        for (std::size_t k = 0; k < listed.size(); ++k) {
            const std::size_t d = listed[k];
            const DeviceStampInput in{*this, bound, context, state, bound.terminals[d], d};
            if (held_kind[k] == HeldKind::source) {
                add_held(held_entry_begin[k], held_entry_begin[k + 1]);
                stamps::stamp_source_branch(residual, in, held_source_voltage[k]);
                continue;
            }
            if (held_kind[k] == HeldKind::fixed) {
                add_held(held_entry_begin[k], held_entry_begin[k + 1]);
                stamp_listed(residual, in, devices[d]);
                continue;
            }
            direct.emitted = held_entry_begin[k];
            stamp_listed(direct, in, devices[d]);
            direct.same = direct.same && direct.emitted == held_entry_begin[k + 1];
        }
        direct.emitted = held_entry_begin[listed.size()];
        stamp_couplings(direct, *this, bound, context, state);
        stamp_floating_node_shunts(direct, bound.floating_nodes, state);
    } catch (...) {
        jacobian_triplets.clear();
        held_layout_known = false;
        throw;
    }
    if (!direct.all_same()) {
        // A device emitted other positions than in the holding assembly: assemble in full.
        held_layout_known = false;
        return false;
    }
    // The conductances' entries are the held ones: the holding assembly remembered their list.
    ++jacobian_assembly_count;
    return true;
}

void Circuit::assemble_residual_while_held(Vector& f, const Vector& x) const {
    const BusyScope busy = busy_scope();
    check_state_length(x.size(), "State vector");
    const AssemblyBindings& bound = bindings;
    const StampContext& context = held_context;
    const StateView state{x.data(), 1};
    f.resize(system_size());
    f.setZero();
    ResidualSink residual{f.data()};
    for (const ConductanceStamp& conductance : conductances) {
        stamp_resistive(residual, state, conductance.node_a, conductance.node_b, conductance.g);
    }
    const std::vector<std::size_t>& listed = bound.stamped_devices;
    for (std::size_t k = 0; k < listed.size(); ++k) {
        const std::size_t d = listed[k];
        const DeviceStampInput in{*this, bound, context, state, bound.terminals[d], d};
        if (held_kind[k] == HeldKind::source) {
            stamps::stamp_source_branch(residual, in, held_source_voltage[k]);
        } else {
            stamp_listed(residual, in, devices[d]);
        }
    }
    stamp_couplings(residual, *this, bound, context, state);
    stamp_floating_node_shunts(residual, bound.floating_nodes, state);
}

}  // namespace tarvex::v1
