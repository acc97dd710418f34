#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/cut_set_rows.hpp"
#include "tarvex/core/device_prefetch.hpp"
#include "tarvex/core/device_stamps.hpp"
#include "tarvex/core/messages.hpp"

namespace tarvex::v1 {

namespace {

constexpr std::size_t triplets_per_device = 9;

StateView view_of(const Circuit::Vector& x) { return {x.data(), 1}; }

template <typename Sink>
[[gnu::always_inline]] inline void stamp_one(Sink& sink, const DeviceStampInput& in, const Capacitor& capacitor) {
    stamps::stamp_capacitor(sink, in, capacitor);
}
template <typename Sink>
[[gnu::always_inline]] inline void stamp_one(Sink& sink, const DeviceStampInput& in, const Inductor& inductor) {
    stamps::stamp_inductor(sink, in, inductor);
}

// A capacitor's or an inductor's stamp, inlined once for each of the modes a run uses most:
// in each copy the mode is known, so that the stamp tests none per device.
template <typename Sink, typename Reactive>
[[gnu::always_inline]] inline void stamp_reactive(Sink& sink, const DeviceStampInput& in, const Reactive& device) {
    switch (in.context.mode) {
        case CompanionMode::Trapezoidal: return stamp_one(sink, in, device);
        case CompanionMode::BackwardEuler: return stamp_one(sink, in, device);
        default: return stamp_one(sink, in, device);
    }
}

// Every device but the resistors in index order, then the couplings (at the operating point
// the floating charges instead) and the shunts of the floating nodes. `bound` is the
// circuit's bindings, brought up to date once for the whole assembly.
template <typename Sink>
void stamp_devices(Sink& sink, const Circuit& circuit, const AssemblyBindings& bound, const StampContext& context,
                   const StateView& state) {
    // Read once: the list holds still while the circuit is busy, and a stamp that is not
    // inlined would otherwise make the loop read its length again for every device.
    const std::span<const std::size_t> listed = bound.stamped_devices;
    for (std::size_t k = 0; k < listed.size(); ++k) {
        prefetch_listed_device(circuit.devices, listed, k);
        const std::size_t d = listed[k];
        const DeviceVariant& device = circuit.devices[d];
        const DeviceTerminals& terminals = bound.terminals[d];
        // Capacitors and inductors are most of a large network's devices: they skip the
        // dispatch table, and their stamps, inlined, take the input as values rather than
        // as a record in memory.
        if constexpr (requires { sink.inside; }) {
            sink.inside = bound.cut_sets.inside_island[d] != 0;
        }
        if (const auto* capacitor = std::get_if<Capacitor>(&device)) {
            stamp_reactive(sink, DeviceStampInput{circuit, bound, context, state, terminals, d}, *capacitor);
        } else if (const auto* inductor = std::get_if<Inductor>(&device)) {
            stamp_reactive(sink, DeviceStampInput{circuit, bound, context, state, terminals, d}, *inductor);
        } else {
            stamp_device(sink, DeviceStampInput{circuit, bound, context, state, terminals, d}, device);
        }
    }
    if constexpr (requires { sink.inside; }) {
        sink.inside = false;
    }
    if (context.operating_point()) {
        const auto capacitor = [&circuit](std::size_t d) { return std::get_if<Capacitor>(&circuit.devices[d]); };
        stamp_floating_charges(
            sink, bound.floating_charges, state, [&](std::size_t d) { return capacitor(d)->capacitance(); },
            [&](std::size_t d) { return capacitor(d)->initial_voltage; });
    } else if (!context.dc()) {
        stamp_couplings(sink, circuit, bound, context, state);
    }
    stamp_floating_node_shunts(sink, bound.floating_nodes, state);
}

// The transient forms hold the cut-set equations of the circuit's capacitor islands
// (cut_set_rows.hpp); DC, the operating point and harmonic balance stamp node by node.
bool uses_cut_sets(const AssemblyBindings& bound, const StampContext& context) {
    return !bound.cut_sets.empty() && !context.dc() && !context.operating_point() && !context.harmonic_balance();
}

// Calls stamp(sink) with the sink the context asks for: the given one, or one that writes
// the islands' cut-set rows through it.
template <typename Sink, typename Stamp>
void through_cut_sets(Sink& sink, const Circuit& circuit, const AssemblyBindings& bound, const StampContext& context,
                      Stamp&& stamp) {
    if (uses_cut_sets(bound, context)) {
        CutSetSink<Sink> cut{sink, bound.cut_sets.row_of_node.data(), circuit.num_nodes()};
        stamp(cut);
        return;
    }
    stamp(sink);
}

template <typename Sink>
void stamp_conductances(Sink& sink, const Circuit& circuit, const AssemblyBindings& bound, const StateView& x) {
    for (const ConductanceStamp& conductance : circuit.conductances) {
        if constexpr (requires { sink.inside; }) {
            sink.inside = bound.cut_sets.inside(conductance.node_a, conductance.node_b);
        }
        stamp_resistive(sink, x, conductance.node_a, conductance.node_b, conductance.g);
    }
}

// Linear conductances, then every device in index order, then the couplings.
template <typename Sink>
void stamp_circuit(Sink& sink, const Circuit& circuit, const StampContext& context, const StateView& x) {
    // numbering and name-bound targets up to date
    const AssemblyBindings& bound = circuit.assembly_bindings();
    through_cut_sets(sink, circuit, bound, context, [&](auto& rows) {
        stamp_conductances(rows, circuit, bound, x);
        stamp_devices(rows, circuit, bound, context, x);
    });
}

// Counts the Jacobian entries a stamp emits.
struct EntryCounter {
    std::size_t entries = 0;

    void matrix(int, int, double) { ++entries; }
    void residual(int, double) {}
};

// Nodes equal and conductances equal bit for bit: with no padding in a record, that is its
// bytes being equal, which a large network's list compares at memory speed.
static_assert(sizeof(ConductanceStamp) == 2 * sizeof(int) + sizeof(double),
              "a conductance record compared byte for byte must have no padding");

bool same_conductances(const std::vector<ConductanceStamp>& a, const std::vector<ConductanceStamp>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(ConductanceStamp)) == 0);
}

}  // namespace

void Circuit::check_state_length(Eigen::Index length, const char* what) const {
    if (length < system_size()) {
        throw std::invalid_argument(vector_size_mismatch_message(what, length, system_size()));
    }
}

double Circuit::inductance_at(std::size_t device, double i, double L) const {
    return assembly_bindings().inductance_at(device, i, L);
}

double Circuit::effective_inductance(const DeviceConnection& connection, double i, double L) const {
    const DeviceConnection* first = connections.data();
    const DeviceConnection* end = first + connections.size();
    if (!std::less<>()(&connection, first) && std::less<>()(&connection, end)) {
        return inductance_at(static_cast<std::size_t>(&connection - first), i, L);
    }
    // Every device of the connection's name is bent alike, so the first one stands for it.
    const auto it = device_index_by_name.find(connection.name);
    return it == device_index_by_name.end() ? L : inductance_at(it->second, i, L);
}

void Circuit::assemble_dc(SparseMatrix& G, Vector& b) {
    const BusyScope busy = busy_scope();
    const int n = system_size();
    b = Vector::Zero(n);
    dc_triplets.clear();
    dc_triplets.reserve(triplets_per_device * devices.size());
    // The DC stamps are linear, so they are evaluated at x = 0, where b = −f.
    const Vector zero = Vector::Zero(n);
    DcSink sink{dc_triplets, b.data()};
    stamp_circuit(sink, *this, dc_stamp_context(*this), view_of(zero));
    G.resize(n, n);
    G.setFromTriplets(dc_triplets.begin(), dc_triplets.end());
}

void Circuit::assemble_jacobian(SparseMatrix& J, Vector& f, const Vector& x) {
    // The held walk stamps node by node: a circuit with capacitor islands assembles in full.
    if (linear_stamps_held && assembly_bindings().cut_sets.empty() && (held_layout_known ? assemble_jacobian_from_held_stamps(J, f, x)
                                                 : assemble_jacobian_holding_stamps(J, f, x))) {
        return;
    }
    assemble_system_in(transient_stamp_context(*this), J, f, x);
}

void Circuit::assemble_residual(Vector& f, const Vector& x) const {
    if (held_layout_known) {
        assemble_residual_while_held(f, x);
        return;
    }
    assemble_residual_in(transient_stamp_context(*this), f, x);
}

void Circuit::assemble_operating_point(SparseMatrix& J, Vector& f, const Vector& x, double t) {
    assemble_system_in(operating_point_stamp_context(*this, t), J, f, x);
}

void Circuit::assemble_operating_point_residual(Vector& f, const Vector& x, double t) const {
    assemble_residual_in(operating_point_stamp_context(*this, t), f, x);
}

void Circuit::assemble_system_in(const StampContext& context, SparseMatrix& J, Vector& f, const Vector& x) {
    const BusyScope busy = busy_scope();
    check_state_length(x.size(), "State vector");
    const int n = system_size();
    // The triplets are rewritten: the held entries' values are no longer in them.
    held_layout_known = false;
    f.resize(n);
    f.setZero();
    const bool prefix_known = std::exchange(conductance_prefix_known, false);
    if (jacobian_pattern.holds_structure_of(J, n)) {
        const std::size_t count = jacobian_pattern.count();
        const auto nonzeros = static_cast<std::size_t>(J.nonZeros());
        const AssemblyBindings& bound = assembly_bindings();
        const bool cut = uses_cut_sets(bound, context);
        // The conductances the last assembly stamped, in the same rows of the same structure,
        // left these values and triplets: their entries are the same, only their currents
        // at x are stamped again.
        const bool prefix_kept = prefix_known && conductance_prefix_structure == jacobian_pattern.generation() &&
                                 conductance_prefix_bindings == bound.resolutions &&
                                 conductance_prefix.size() == nonzeros && conductance_prefix_entries <= count &&
                                 jacobian_triplets.size() == count && cut == jacobian_conductances_cut &&
                                 same_conductances(conductances, jacobian_conductances);
        jacobian_triplets.resize(count);
        double* values = J.valuePtr();
        // Slots fill in emission order, the order the triplet path sums duplicates in, so
        // both paths give the same values bit for bit.
        JacobianSlotSink direct{jacobian_pattern.row_data(), jacobian_pattern.col_data(), jacobian_pattern.slot_data(),
                                count, jacobian_triplets.data(), values, f.data()};
        const StateView state = view_of(x);
        try {
            if (prefix_kept) {
                std::copy(conductance_prefix.begin(), conductance_prefix.end(), values);
                ResidualSink currents{f.data()};
                through_cut_sets(currents, *this, bound, context,
                                 [&](auto& rows) { stamp_conductances(rows, *this, bound, state); });
                direct.emitted = conductance_prefix_entries;
            } else {
                std::fill(values, values + nonzeros, 0.0);
                through_cut_sets(direct, *this, bound, context,
                                 [&](auto& rows) { stamp_conductances(rows, *this, bound, state); });
                conductance_prefix.assign(values, values + nonzeros);
                conductance_prefix_entries = direct.emitted;
            }
            through_cut_sets(direct, *this, bound, context,
                             [&](auto& rows) { stamp_devices(rows, *this, bound, context, state); });
        } catch (...) {
            // Half rewritten, these triplets are no Jacobian's: nothing may be compared with them.
            jacobian_triplets.clear();
            throw;
        }
        if (direct.all_same()) {
            // Kept values were checked against the remembered list and rows already.
            if (!prefix_kept) {
                remember_jacobian_conductances(context);
            }
            ++jacobian_assembly_count;
            conductance_prefix_structure = jacobian_pattern.generation();
            conductance_prefix_bindings = bound.resolutions;
            conductance_prefix_known = true;
            return;
        }
        f.setZero();
    }
    jacobian_triplets.clear();
    jacobian_triplets.reserve(triplets_per_device * devices.size());
    JacobianSink sink{jacobian_triplets, f.data()};
    stamp_circuit(sink, *this, context, view_of(x));
    jacobian_pattern.fill(J, n, jacobian_triplets);
    // The next assembly, into this structure, keeps its conductances' values here.
    conductance_prefix.reserve(static_cast<std::size_t>(J.nonZeros()));
    remember_jacobian_conductances(context);
    ++jacobian_assembly_count;
}

void Circuit::remember_jacobian_conductances(const StampContext& context) {
    // The list as it was remembered (nodes and values bit for bit), stamped in the same rows,
    // emits as many entries.
    const AssemblyBindings& bound = assembly_bindings();
    const bool cut = uses_cut_sets(bound, context);
    if (cut == jacobian_conductances_cut && same_conductances(conductances, jacobian_conductances)) {
        return;
    }
    jacobian_conductances.assign(conductances.begin(), conductances.end());
    jacobian_conductances_cut = cut;
    EntryCounter counter;
    through_cut_sets(counter, *this, bound, context, [&](auto& rows) {
        for (const ConductanceStamp& conductance : conductances) {
            if constexpr (requires { rows.inside; }) {
                rows.inside = bound.cut_sets.inside(conductance.node_a, conductance.node_b);
            }
            stamp_conductance(rows, conductance.node_a, conductance.node_b, conductance.g);
        }
    });
    jacobian_conductance_entries = counter.entries;
}

bool Circuit::assemble_residual_checking_jacobian(Vector& f, const Vector& x) const {
    const BusyScope busy = busy_scope();
    check_state_length(x.size(), "State vector");
    f.resize(system_size());
    f.setZero();
    // The conductances' entries lead the triplets; while the list is the one they were
    // stamped from, they are the same, and only their currents at x are stamped.
    const AssemblyBindings& bound = assembly_bindings();
    const StampContext context = transient_stamp_context(*this);
    const bool conductances_kept = jacobian_triplets.size() >= jacobian_conductance_entries &&
                                   jacobian_conductances_cut == uses_cut_sets(bound, context) &&
                                   same_conductances(conductances, jacobian_conductances);
    const std::size_t skipped = conductances_kept ? jacobian_conductance_entries : 0;
    const Triplet* expected = jacobian_triplets.data();
    JacobianCheckSink sink{expected + skipped, expected + jacobian_triplets.size(), f.data()};
    const StateView state = view_of(x);
    if (conductances_kept) {
        ResidualSink currents{f.data()};
        through_cut_sets(currents, *this, bound, context,
                         [&](auto& rows) { stamp_conductances(rows, *this, bound, state); });
    }
    through_cut_sets(sink, *this, bound, context, [&](auto& rows) {
        if (!conductances_kept) {
            stamp_conductances(rows, *this, bound, state);
        }
        stamp_devices(rows, *this, bound, context, state);
    });
    return sink.all_same();
}

void Circuit::assemble_residual_in(const StampContext& context, Vector& f, const Vector& x) const {
    const BusyScope busy = busy_scope();
    check_state_length(x.size(), "State vector");
    f.resize(system_size());
    f.setZero();
    ResidualSink sink{f.data()};
    stamp_circuit(sink, *this, context, view_of(x));
}

void Circuit::assemble_residual_hb(Vector& f, const StridedVector& x, double t, std::span<const double> dv,
                                  std::span<const double> di) const {
    const BusyScope busy = busy_scope();
    check_state_length(x.size(), "State vector");
    f.resize(system_size());
    f.setZero();
    ResidualSink sink{f.data()};
    stamp_circuit(sink, *this, harmonic_balance_stamp_context(*this, t, dv, di), StateView{x.data(), x.innerStride()});
}

void Circuit::assemble_coupling_jacobian(std::vector<Triplet>& triplets, Vector& f, const Vector& x) const {
    const BusyScope busy = busy_scope();
    check_state_length(x.size(), "State vector");
    check_state_length(f.size(), "Residual vector");
    JacobianSink sink{triplets, f.data()};
    stamp_couplings(sink, *this, transient_stamp_context(*this), view_of(x));
}

void Circuit::assemble_coupling_residual(Vector& f, const Vector& x) const {
    const BusyScope busy = busy_scope();
    check_state_length(x.size(), "State vector");
    check_state_length(f.size(), "Residual vector");
    ResidualSink sink{f.data()};
    stamp_couplings(sink, *this, transient_stamp_context(*this), view_of(x));
}

}  // namespace tarvex::v1
