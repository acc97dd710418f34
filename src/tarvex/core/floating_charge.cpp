#include "tarvex/core/floating_charge.hpp"

#include <algorithm>
#include <numeric>
#include <variant>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/device_visit.hpp"

namespace tarvex::v1 {

namespace {

// Union-find over the nodes, ground taking the last slot.
class NodeGroups {
public:
    explicit NodeGroups(int nodes) : parent(static_cast<std::size_t>(nodes) + 1), ground(nodes) {
        std::iota(parent.begin(), parent.end(), 0);
    }

    int slot(int node) const { return node < 0 ? ground : node; }
    int find(int node) {
        int root = slot(node);
        while (parent[static_cast<std::size_t>(root)] != root) {
            root = parent[static_cast<std::size_t>(root)];
        }
        for (int k = slot(node); parent[static_cast<std::size_t>(k)] != root;) {
            const int next = parent[static_cast<std::size_t>(k)];
            parent[static_cast<std::size_t>(k)] = root;
            k = next;
        }
        return root;
    }
    // Indices past the node count (which builders do not check) join nothing.
    void join(int a, int b) {
        if (a >= ground || b >= ground) {
            return;
        }
        const int ra = find(a);
        const int rb = find(b);
        if (ra != rb) {
            parent[static_cast<std::size_t>(std::max(ra, rb))] = std::min(ra, rb);
        }
    }
    bool grounded(int node) { return find(node) == find(ground); }

private:
    std::vector<int> parent;
    int ground;
};

// Joins the terminals between which the device lets a direct current flow.
void join_conducting_terminals(NodeGroups& groups, const DeviceVariant& device, const std::vector<int>& nodes) {
    const auto pair = [&](std::size_t i, std::size_t j) {
        if (i < nodes.size() && j < nodes.size()) {
            groups.join(nodes[i], nodes[j]);
        }
    };
    visit_device(device, DeviceTable{
        [](const Resistor&) {},  // by its conductance, which is 0 for an open resistor
        [](const Capacitor&) {},
        [](const CurrentSource&) {},
        [&](const VoltageControlledSwitch&) { pair(1, 2); },
        [&](const MOSFET&) { pair(1, 2); },
        [&](const IGBT&) { pair(1, 2); },
        [&](const Transformer&) {
            pair(0, 1);
            pair(2, 3);
        },
        [&](const auto&) { pair(0, 1); },
    });
}

}  // namespace

std::vector<FloatingChargeGroup> find_floating_charge_groups(const Circuit& circuit) {
    const int node_count = circuit.num_nodes();
    NodeGroups groups(node_count);
    for (const ConductanceStamp& conductance : circuit.conductances) {
        if (conductance.g != 0.0) {
            groups.join(conductance.node_a, conductance.node_b);
        }
    }
    const std::size_t devices = std::min(circuit.devices.size(), circuit.connections.size());
    for (std::size_t d = 0; d < devices; ++d) {
        join_conducting_terminals(groups, circuit.devices[d], circuit.connections[d].nodes);
    }

    // One group per floating root, indexed by the root (the group's lowest node).
    std::vector<int> group_of_root(static_cast<std::size_t>(node_count), -1);
    std::vector<FloatingChargeGroup> floating;
    const auto group_at = [&](int node) -> FloatingChargeGroup* {
        if (node < 0 || groups.grounded(node)) {
            return nullptr;
        }
        const int root = groups.find(node);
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
        const bool internal = a >= 0 && b >= 0 && groups.find(a) == groups.find(b);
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
