#include <algorithm>
#include <variant>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/device_stamps.hpp"

namespace tarvex::v1 {

namespace {

// A device whose transient stamps are the same at every iterate of a step, with a residual
// affine in the state.
bool linear_in_step(const DeviceVariant& device, const AssemblyBindings& bound, std::size_t d) {
    if (std::holds_alternative<Inductor>(device)) {
        return d >= bound.saturation_by_device.size() || bound.saturation_by_device[d] < 0;
    }
    return std::holds_alternative<Capacitor>(device) || std::holds_alternative<VoltageSource>(device) ||
           std::holds_alternative<CurrentSource>(device) || std::holds_alternative<IdealSwitch>(device) ||
           std::holds_alternative<PWMVoltageSource>(device) || std::holds_alternative<SineVoltageSource>(device) ||
           std::holds_alternative<PulseVoltageSource>(device) || std::holds_alternative<Transformer>(device);
}

// The slot sink of a full assembly that also keeps, while `keep` is set, the entry values
// and the residual contributions of the devices being held.
struct HoldingSink {
    JacobianSlotSink slots;
    double* held_values;
    double* held_residual;
    bool keep = true;

    void matrix(int row, int col, double value) {
        if (keep && slots.emitted < slots.count) {
            held_values[slots.emitted] = value;
        }
        slots.matrix(row, col, value);
    }
    void residual(int row, double value) {
        if (row >= 0) {
            slots.f[row] += value;
            if (keep) {
                held_residual[row] += value;
            }
        }
    }
};

// Opens a new run when the kind of the entries changes.
void extend_runs(std::vector<HeldStampRun>& runs, std::size_t device, std::size_t begin, std::size_t end) {
    constexpr std::size_t held = HeldStampRun::held;
    if (device == held && !runs.empty() && runs.back().device == held) {
        runs.back().end = end;
        return;
    }
    runs.push_back({device, begin, end});
}

template <typename Sink>
void stamp_one(Sink& sink, const Circuit& circuit, const AssemblyBindings& bound, const StampContext& context,
               const StateView& x, std::size_t run_device) {
    if (run_device == HeldStampRun::couplings) {
        stamp_couplings(sink, circuit, bound, context, x);
        return;
    }
    const DeviceStampInput in{circuit, bound, context, x, bound.terminals[run_device], run_device};
    stamp_device(sink, in, circuit.devices[run_device]);
}

}  // namespace

bool Circuit::assemble_jacobian_holding_stamps(SparseMatrix& J, Vector& f, const Vector& x) {
    const BusyScope busy = busy_scope();
    check_state_length(x.size(), "State vector");
    const int n = system_size();
    const std::size_t count = jacobian_pattern.count();
    if (!jacobian_pattern.holds_structure_of(J, n) || jacobian_triplets.size() != count) {
        return false;
    }
    const AssemblyBindings& bound = assembly_bindings();
    const StampContext context = transient_stamp_context(*this);
    const StateView state{x.data(), 1};
    f.resize(n);
    f.setZero();
    double* values = J.valuePtr();
    std::fill(values, values + J.nonZeros(), 0.0);
    held_entry_values.resize(count);
    held_residual_at_zero.resize(n);
    held_residual_at_zero.setZero();
    stamp_runs.clear();
    HoldingSink sink{{jacobian_pattern.row_data(), jacobian_pattern.col_data(), jacobian_pattern.slot_data(), count,
                      jacobian_triplets.data(), values, f.data()},
                     held_entry_values.data(),
                     held_residual_at_zero.data()};
    // The same walk as a full assembly's (conductances, listed devices, couplings), so that
    // J and f come out as that assembly's.
    for (const ConductanceStamp& conductance : conductances) {
        stamp_resistive(sink, state, conductance.node_a, conductance.node_b, conductance.g);
    }
    extend_runs(stamp_runs, HeldStampRun::held, 0, sink.slots.emitted);
    for (const std::size_t d : bound.stamped_devices) {
        const std::size_t begin = sink.slots.emitted;
        sink.keep = linear_in_step(devices[d], bound, d);
        const DeviceStampInput in{*this, bound, context, state, bound.terminals[d], d};
        stamp_device(sink, in, devices[d]);
        extend_runs(stamp_runs, sink.keep ? HeldStampRun::held : d, begin, sink.slots.emitted);
    }
    if (!bound.couplings.empty()) {
        const std::size_t begin = sink.slots.emitted;
        sink.keep = false;
        stamp_couplings(sink, *this, bound, context, state);
        extend_runs(stamp_runs, HeldStampRun::couplings, begin, sink.slots.emitted);
    }
    if (!sink.slots.all_same()) {
        linear_stamps_pending = false;
        return false;
    }
    // Their part of f is affine, J x + f(0): what remains of it at x once J x is taken off
    // is the residual at the zero state.
    const int* rows = jacobian_pattern.row_data();
    const int* cols = jacobian_pattern.col_data();
    for (const HeldStampRun& run : stamp_runs) {
        if (run.device == HeldStampRun::held) {
            for (std::size_t e = run.begin; e < run.end; ++e) {
                held_residual_at_zero[rows[e]] -= held_entry_values[e] * x[cols[e]];
            }
        }
    }
    held_bindings = &bound;
    linear_stamps_pending = false;
    linear_stamps_held = true;
    remember_jacobian_conductances();
    ++jacobian_assembly_count;
    return true;
}

bool Circuit::assemble_jacobian_from_held_stamps(SparseMatrix& J, Vector& f, const Vector& x) {
    const BusyScope busy = busy_scope();
    check_state_length(x.size(), "State vector");
    const int n = system_size();
    const std::size_t count = jacobian_pattern.count();
    if (!jacobian_pattern.holds_structure_of(J, n) || jacobian_triplets.size() != count) {
        linear_stamps_held = false;
        return false;
    }
    const AssemblyBindings& bound = *held_bindings;
    const StampContext context = transient_stamp_context(*this);
    const StateView state{x.data(), 1};
    f = held_residual_at_zero;
    double* values = J.valuePtr();
    std::fill(values, values + J.nonZeros(), 0.0);
    const int* rows = jacobian_pattern.row_data();
    const int* cols = jacobian_pattern.col_data();
    const int* slots = jacobian_pattern.slot_data();
    const double* held = held_entry_values.data();
    double* residual = f.data();
    const double* xs = x.data();
    // Entries land in their slots in emission order, as a full assembly adds them, so J is
    // the same bit for bit; the held entries' triplets are still those the holding assembly
    // wrote.
    JacobianSlotSink direct{rows, cols, slots, count, jacobian_triplets.data(), values, residual};
    for (const HeldStampRun& run : stamp_runs) {
        if (run.device == HeldStampRun::held) {
            for (std::size_t e = run.begin; e < run.end; ++e) {
                values[slots[e]] += held[e];
                residual[rows[e]] += held[e] * xs[cols[e]];
            }
            continue;
        }
        direct.emitted = run.begin;
        stamp_one(direct, *this, bound, context, state, run.device);
        if (direct.emitted != run.end) {
            direct.same = false;
        }
    }
    if (!direct.same) {
        // A device emitted other positions than when the stamps were held: assemble in full.
        linear_stamps_held = false;
        return false;
    }
    ++jacobian_assembly_count;
    return true;
}

void Circuit::assemble_residual_from_held_stamps(Vector& f, const Vector& x) const {
    const BusyScope busy = busy_scope();
    check_state_length(x.size(), "State vector");
    const AssemblyBindings& bound = *held_bindings;
    const StampContext context = transient_stamp_context(*this);
    const StateView state{x.data(), 1};
    f = held_residual_at_zero;
    const int* rows = jacobian_pattern.row_data();
    const int* cols = jacobian_pattern.col_data();
    const double* held = held_entry_values.data();
    double* residual = f.data();
    const double* xs = x.data();
    ResidualSink sink{residual};
    for (const HeldStampRun& run : stamp_runs) {
        if (run.device == HeldStampRun::held) {
            for (std::size_t e = run.begin; e < run.end; ++e) {
                residual[rows[e]] += held[e] * xs[cols[e]];
            }
            continue;
        }
        stamp_one(sink, *this, bound, context, state, run.device);
    }
}

}  // namespace tarvex::v1
