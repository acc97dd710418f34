/*
 * Rebuilds, from a circuit, the per-device data an assembly reads without string lookups. It
 * copies each connection's nodes and branch indices into a fixed terminal array, then lists the
 * capacitors and inductors and every non-resistor device. It pairs coupled inductors, maps each
 * targeted device to its saturation law, and recomputes the floating groups and cut sets. Last, it
 * records the sizes and list address it was resolved for.
 */
#include "tarvex/core/assembly_bindings.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "tarvex/core/circuit.hpp"

namespace tarvex::v1 {

namespace {

// Yields null for a null name, an unindexed name, an index past the device list, or a device that
// is not an inductor.
const Inductor* inductor_named(const Circuit& circuit, const std::string* name) {
    if (name == nullptr) {
        return nullptr;
    }
    const auto it = circuit.device_index_by_name.find(*name);
    if (it == circuit.device_index_by_name.end() || it->second >= circuit.devices.size()) {
        return nullptr;
    }
    return std::get_if<Inductor>(&circuit.devices[it->second]);
}

}  // namespace

void AssemblyBindings::resolve(const Circuit& circuit) {
    // Bumped first, so anything derived from the previous resolution sees a different count.
    ++resolutions;
    terminals.resize(circuit.connections.size());
    for (std::size_t d = 0; d < circuit.connections.size(); ++d) {
        const DeviceConnection& connection = circuit.connections[d];
        DeviceTerminals& inline_terminals = terminals[d];
        // Reset so unused slots do not keep nodes from an earlier resolution; nodes past
        // max_terminals are dropped.
        inline_terminals = DeviceTerminals{};
        const std::size_t count = std::min(connection.nodes.size(), DeviceTerminals::max_terminals);
        std::copy_n(connection.nodes.begin(), count, inline_terminals.nodes.begin());
        inline_terminals.branch_index = connection.branch_index;
        inline_terminals.branch_index2 = connection.branch_index2;
    }
    history_devices.clear();
    stamped_devices.clear();
    for (std::size_t d = 0; d < circuit.devices.size(); ++d) {
        const DeviceVariant& device = circuit.devices[d];
        if (std::holds_alternative<Capacitor>(device) || std::holds_alternative<Inductor>(device)) {
            history_devices.push_back(d);
        }
        if (!std::holds_alternative<Resistor>(device)) {
            stamped_devices.push_back(d);
        }
    }
    couplings.clear();
    saturation_laws.clear();
    saturation_by_device.clear();
    // The first saturable_inductor naming an inductor bends it.
    std::unordered_map<std::string_view, int> law_by_target;
    for (const VirtualComponent& component : circuit.virtual_component_list) {
        if (component.type == "coupled_inductor") {
            const std::string* name1 = find_metadata(component, "target_component_1");
            const std::string* name2 = find_metadata(component, "target_component_2");
            if (inductor_named(circuit, name1) != nullptr && inductor_named(circuit, name2) != nullptr) {
                // Both names were checked as indexed inductors just above, so these at() calls
                // cannot throw.
                couplings.push_back({circuit.device_index_by_name.at(*name1), circuit.device_index_by_name.at(*name2),
                                     coupling_coefficient(component)});
            }
        } else if (component.type == "saturable_inductor") {
            // try_emplace fails for a repeated target: with two laws naming "L1", the first gets
            // index 0 and the second is neither stored nor indexed.
            if (law_by_target.try_emplace(saturable_target(component), static_cast<int>(saturation_laws.size()))
                    .second) {
                saturation_laws.push_back(SaturationLaw::of(component));
            }
        }
    }
    if (!law_by_target.empty()) {
        // Filled only when a law exists, so without laws inductance_at finds the vector empty and
        // returns the nominal L.
        saturation_by_device.assign(circuit.devices.size(), -1);
        // Bounded by both lists, since connections and devices may differ in length.
        for (std::size_t d = 0; d < circuit.connections.size() && d < circuit.devices.size(); ++d) {
            if (const auto it = law_by_target.find(circuit.connections[d].name); it != law_by_target.end()) {
                saturation_by_device[d] = it->second;
            }
        }
    }
    floating_charges = find_floating_charge_groups(circuit);
    floating_nodes = find_floating_node_groups(circuit);
    cut_sets = CutSetRows::find(circuit);
    resolved = true;
    devices = circuit.devices.size();
    nodes = circuit.num_nodes();
    components = circuit.virtual_component_list.size();
    component_storage = circuit.virtual_component_list.data();
}

}  // namespace tarvex::v1
