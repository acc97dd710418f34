#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/electrical_modifiers.hpp"
#include "tarvex/core/mixed_domain_internal.hpp"

namespace tarvex::v1 {

using mixed_domain::node_at;
using mixed_domain::node_value;
using mixed_domain::VirtualKind;

namespace {

// A probe's "target_component" as its metadata names it now.
DeviceTarget stored_target(const Circuit& circuit, const VirtualComponent& component) {
    DeviceTarget target;
    if (const std::string* name = find_metadata(component, "target_component")) {
        target.named = true;
        const auto found = circuit.device_index_by_name.find(*name);
        if (found != circuit.device_index_by_name.end() && found->second < circuit.devices.size()) {
            target.device = found->second;
        }
    }
    return target;
}

const DeviceVariant* target_device(const Circuit& circuit, const DeviceTarget& target) {
    return target.device < circuit.devices.size() ? &circuit.devices[target.device] : nullptr;
}

// Branch current of the device named by "target_component": 0 when that device is unknown
// or owns no branch, nothing when the key is missing.
std::optional<double> target_branch_current(const Circuit& circuit, const DeviceTarget& target,
                                            const Circuit::Vector& x) {
    if (!target.named) {
        return std::nullopt;
    }
    if (target.device >= circuit.connections.size()) {
        return 0.0;
    }
    return node_value(x, circuit.system_size(), circuit.connections[target.device].branch_index);
}

double inductance_of(const DeviceVariant* device, double fallback) {
    const auto* inductor = device != nullptr ? std::get_if<Inductor>(device) : nullptr;
    return inductor != nullptr ? inductor->inductance() : fallback;
}

// Value of a probe; nothing for any other type, or for a probe that lacks what it measures.
std::optional<double> probe_value(const Circuit& circuit, const VirtualComponent& component, VirtualKind kind,
                                  const DeviceTarget& target, const Circuit::Vector& x) {
    if (kind != VirtualKind::VoltageProbe && kind != VirtualKind::CurrentProbe && kind != VirtualKind::PowerProbe) {
        return std::nullopt;
    }
    const int size = circuit.system_size();
    const bool two_nodes = component.nodes.size() >= 2;
    const double voltage = two_nodes ? node_at(component, x, size, 0) - node_at(component, x, size, 1) : 0.0;
    switch (kind) {
        case VirtualKind::VoltageProbe:
            return two_nodes ? std::optional<double>(voltage) : std::nullopt;
        case VirtualKind::CurrentProbe:
            return target_branch_current(circuit, target, x);
        case VirtualKind::PowerProbe:
            if (!two_nodes) {
                return std::nullopt;
            }
            return voltage * target_branch_current(circuit, target, x).value_or(0.0);
        default:
            return std::nullopt;
    }
}

}  // namespace

std::unordered_map<std::string, double> Circuit::evaluate_virtual_signals(const Vector& x) const {
    check_state_length(x.size(), "State vector");
    refresh_numbering();
    std::unordered_map<std::string, double> values;
    values.reserve(virtual_component_list.size());
    // Outside a step: the targets as the components name them now, like the lone step.
    const std::vector<VirtualKind>& kinds = virtual_bindings().kinds;
    for (std::size_t i = 0; i < virtual_component_list.size(); ++i) {
        const VirtualComponent& component = virtual_component_list[i];
        const DeviceTarget target = stored_target(*this, component);
        if (const std::optional<double> value = probe_value(*this, component, kinds[i], target, x)) {
            values[component.name] = *value;  // a later probe of the same name wins
        }
    }
    return values;
}

void Circuit::run_instrumentation_phase(const Vector& x) {
    // The same channels as evaluate_virtual_signals without building its map: walking
    // backwards, the first value inserted under a name is the one the last probe of that
    // name produces, and a channel a block or an event device already wrote is kept.
    VirtualBindings& bound = virtual_bound;
    for (std::size_t i = virtual_component_list.size(); i-- > 0;) {
        const VirtualComponent& component = virtual_component_list[i];
        if (const std::optional<double> value = probe_value(*this, component, bound.kinds[i], bound.targets[i][0], x)) {
            bound.channels.write_if_absent(i, *value);
        }
    }
}

void Circuit::run_scope_and_electrical_phase(const Vector& x) {
    const int size = system_size();
    VirtualBindings& bound = virtual_bound;
    for (std::size_t i = 0; i < virtual_component_list.size(); ++i) {
        const VirtualComponent& component = virtual_component_list[i];
        const VirtualKind kind = bound.kinds[i];
        if (kind == VirtualKind::ElectricalScope || kind == VirtualKind::ThermalScope) {
            if (component.nodes.empty()) {
                continue;
            }
            double sum = 0.0;
            for (int node : component.nodes) {
                sum += node_value(x, size, node);
            }
            bound.channels.write(i, ChannelSuffix::None, sum / static_cast<double>(component.nodes.size()));
        } else if (kind == VirtualKind::CoupledInductor) {
            const ModifierBinding& p = bound.modifiers[i];
            double l1 = p.l1;
            double l2 = p.l2;
            if (l1 <= 0.0 || l2 <= 0.0) {
                l1 = inductance_of(target_device(*this, bound.targets[i][1]), l1);
                l2 = inductance_of(target_device(*this, bound.targets[i][2]), l2);
            }
            bound.channels.write(i, ChannelSuffix::Coupling, p.k);
            bound.channels.write(i, ChannelSuffix::Mutual, std::sqrt(std::max(l1 * l2, 0.0)) * p.k);
        } else if (kind == VirtualKind::SaturableInductor) {
            const std::size_t device = bound.targets[i][0].device;
            if (device >= connections.size()) {
                continue;
            }
            const int branch = connections[device].branch_index;
            if (branch < 0 || branch >= size) {
                continue;
            }
            const double current = x[branch];
            bound.channels.write(i, ChannelSuffix::EffectiveInductance,
                                 bound.modifiers[i].law.inductance_at(current, 0.001));
            bound.channels.write(i, ChannelSuffix::CurrentEstimate, current);
        }
    }
}

}  // namespace tarvex::v1
