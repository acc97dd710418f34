#include "tarvex/core/floating_charge.hpp"

#include <algorithm>
#include <variant>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/ground_paths.hpp"

namespace tarvex::v1 {

std::vector<FloatingChargeGroup> find_floating_charge_groups(const Circuit& circuit) {
    const int node_count = circuit.num_nodes();
    // A device that conducts while on joins here in every state: an on switch must not leave
    // a charge balance on a node it drives.
    GroundPaths groups(circuit, false, true);
    const std::size_t devices = std::min(circuit.devices.size(), circuit.connections.size());

    // One group per floating root, indexed by the root (the group's lowest node).
    std::vector<int> group_of_root(static_cast<std::size_t>(node_count), -1);
    std::vector<FloatingChargeGroup> floating;
    const auto group_at = [&](int node) -> FloatingChargeGroup* {
        if (node < 0 || groups.grounded(node)) {
            return nullptr;
        }
        const int root = groups.root(node);
        int& index = group_of_root[static_cast<std::size_t>(root)];
        if (index < 0) {
            index = static_cast<int>(floating.size());
            floating.push_back({root, {}});
        }
        return &floating[static_cast<std::size_t>(index)];
    };
    for (std::size_t d = 0; d < devices; ++d) {
        if (!std::holds_alternative<Capacitor>(circuit.devices[d])) {
            continue;
        }
        const std::vector<int>& nodes = circuit.connections[d].nodes;
        if (nodes.size() < 2 || nodes[0] >= node_count || nodes[1] >= node_count) {
            continue;
        }
        const int a = nodes[0];
        const int b = nodes[1];
        const bool internal = a >= 0 && b >= 0 && groups.root(a) == groups.root(b);
        if (internal) {
            continue;
        }
        if (FloatingChargeGroup* group = group_at(a)) {
            group->terms.push_back({d, a, b, 1.0});
        }
        if (FloatingChargeGroup* group = group_at(b)) {
            group->terms.push_back({d, a, b, -1.0});
        }
    }
    return floating;
}

}  // namespace tarvex::v1
