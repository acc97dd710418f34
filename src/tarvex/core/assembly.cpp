#include <stdexcept>
#include <string>
#include <variant>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/device_stamps.hpp"
#include "tarvex/core/messages.hpp"

namespace tarvex::v1 {

namespace {

constexpr std::size_t triplets_per_device = 9;

StateView view_of(const Circuit::Vector& x) { return {x.data(), 1}; }

// Linear conductances, then every device in index order, then the couplings.
template <typename Sink>
void stamp_circuit(Sink& sink, const Circuit& circuit, const StampContext& context, const StateView& x) {
    for (const ConductanceStamp& conductance : circuit.conductances) {
        stamp_resistive(sink, x, conductance.node_a, conductance.node_b, conductance.g);
    }
    for (std::size_t d = 0; d < circuit.devices.size(); ++d) {
        stamp_device(sink, DeviceStampInput{circuit, context, x, circuit.connections[d], d}, circuit.devices[d]);
    }
    if (!context.dc()) {
        stamp_couplings(sink, circuit, context, x);
    }
}

}  // namespace

std::optional<CoupledInductors> resolve_coupled_inductors(const Circuit& circuit, const VirtualComponent& component) {
    const std::string* name1 = find_metadata(component, "target_component_1");
    const std::string* name2 = find_metadata(component, "target_component_2");
    if (name1 == nullptr || name2 == nullptr) {
        return std::nullopt;
    }
    const auto it1 = circuit.device_index_by_name.find(*name1);
    const auto it2 = circuit.device_index_by_name.find(*name2);
    if (it1 == circuit.device_index_by_name.end() || it2 == circuit.device_index_by_name.end()) {
        return std::nullopt;
    }
    const std::size_t d1 = it1->second;
    const std::size_t d2 = it2->second;
    if (d1 >= circuit.devices.size() || d2 >= circuit.devices.size()) {
        return std::nullopt;
    }
    const auto* inductor1 = std::get_if<Inductor>(&circuit.devices[d1]);
    const auto* inductor2 = std::get_if<Inductor>(&circuit.devices[d2]);
    if (inductor1 == nullptr || inductor2 == nullptr) {
        return std::nullopt;
    }
    const int n = circuit.system_size();
    const int k1 = circuit.connections[d1].branch_index;
    const int k2 = circuit.connections[d2].branch_index;
    if (k1 < 0 || k1 >= n || k2 < 0 || k2 >= n) {
        return std::nullopt;
    }
    return CoupledInductors{d1, d2, inductor1, inductor2, k1, k2};
}

void Circuit::check_state_length(Eigen::Index length, const char* what) const {
    if (length < system_size()) {
        throw std::invalid_argument(vector_size_mismatch_message(what, length, system_size()));
    }
}

double Circuit::effective_inductance(const DeviceConnection& connection, double i, double L) const {
    for (const VirtualComponent& component : virtual_component_list) {
        if (component.type == "saturable_inductor" && saturable_target(component) == connection.name) {
            return saturable_inductance(component, i, L);
        }
    }
    return L;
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
    const BusyScope busy = busy_scope();
    check_state_length(x.size(), "State vector");
    const int n = system_size();
    f.resize(n);
    f.setZero();
    jacobian_triplets.clear();
    jacobian_triplets.reserve(triplets_per_device * devices.size());
    JacobianSink sink{jacobian_triplets, f.data()};
    stamp_circuit(sink, *this, transient_stamp_context(*this), view_of(x));
    jacobian_pattern.fill(J, n, jacobian_triplets);
}

void Circuit::assemble_residual(Vector& f, const Vector& x) const {
    const BusyScope busy = busy_scope();
    check_state_length(x.size(), "State vector");
    f.resize(system_size());
    f.setZero();
    ResidualSink sink{f.data()};
    stamp_circuit(sink, *this, transient_stamp_context(*this), view_of(x));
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
