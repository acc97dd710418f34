#include "tarvex/core/ground_paths.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <variant>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/device_visit.hpp"

namespace tarvex::v1 {

namespace {

// Per node: whether it is the root of a group that no path joins to ground and into which
// the current sources drive a net current. Sources whose currents cancel drive nothing.
std::vector<bool> driven_groups(const Circuit& circuit, GroundPaths& paths) {
    const int node_count = circuit.num_nodes();
    std::vector<double> net(static_cast<std::size_t>(node_count), 0.0);
    std::vector<double> drive(static_cast<std::size_t>(node_count), 0.0);
    const auto floating_root = [&](int node) {
        return node >= 0 && node < node_count && !paths.grounded(node) ? paths.root(node) : -1;
    };
    const std::size_t devices = std::min(circuit.devices.size(), circuit.connections.size());
    for (std::size_t d = 0; d < devices; ++d) {
        const auto* source = std::get_if<CurrentSource>(&circuit.devices[d]);
        const std::vector<int>& nodes = circuit.connections[d].nodes;
        if (source == nullptr || nodes.size() < 2) {
            continue;
        }
        // The current leaves the first terminal's node and enters the second's.
        const int from = floating_root(nodes[0]);
        const int to = floating_root(nodes[1]);
        if (from == to) {
            continue;
        }
        const double current = source->current();
        if (from >= 0) {
            net[static_cast<std::size_t>(from)] -= current;
            drive[static_cast<std::size_t>(from)] += std::abs(current);
        }
        if (to >= 0) {
            net[static_cast<std::size_t>(to)] += current;
            drive[static_cast<std::size_t>(to)] += std::abs(current);
        }
    }
    std::vector<bool> driven(static_cast<std::size_t>(node_count), false);
    for (std::size_t root = 0; root < driven.size(); ++root) {
        // Written as !(a <= b): a current that is not a number drives its group.
        driven[root] = !(std::abs(net[root]) <= 1e-9 * drive[root]);
    }
    return driven;
}

}  // namespace

GroundPaths::GroundPaths(const Circuit& circuit, bool capacitors_conduct, bool off_devices_conduct)
    : parent(static_cast<std::size_t>(circuit.num_nodes()) + 1), ground(circuit.num_nodes()) {
    std::iota(parent.begin(), parent.end(), 0);
    for (const ConductanceStamp& conductance : circuit.conductances) {
        // A resistor of zero conductance is an open circuit.
        if (conductance.g != 0.0) {
            join(conductance.node_a, conductance.node_b);
        }
    }
    const std::size_t devices = std::min(circuit.devices.size(), circuit.connections.size());
    for (std::size_t d = 0; d < devices; ++d) {
        const std::vector<int>& nodes = circuit.connections[d].nodes;
        const auto pair = [&](std::size_t i, std::size_t j) {
            if (i < nodes.size() && j < nodes.size()) {
                join(nodes[i], nodes[j]);
            }
        };
        // With no off conductance, a node that only such a device reaches is open whenever
        // the device is off, and any state may be off before the run ends.
        const auto switched = [&](std::size_t i, std::size_t j, double g_off) {
            if (g_off != 0.0 || off_devices_conduct) {
                pair(i, j);
            }
        };
        visit_device(circuit.devices[d], DeviceTable{
            [](const Resistor&) {},  // by its conductance, above
            [&](const Capacitor&) {
                if (capacitors_conduct) {
                    pair(0, 1);
                }
            },
            [](const CurrentSource&) {},
            [&](const IdealDiode& diode) { switched(0, 1, diode.g_off); },
            [&](const IdealSwitch& sw) { switched(0, 1, sw.g_off); },
            [&](const VoltageControlledSwitch& sw) { switched(1, 2, sw.g_off); },
            [&](const MOSFET& mosfet) { switched(1, 2, mosfet.params().g_off); },
            [&](const IGBT& igbt) { switched(1, 2, igbt.params().g_off); },
            [&](const Transformer&) {
                pair(0, 1);
                pair(2, 3);
            },
            [&](const auto&) { pair(0, 1); },
        });
    }
}

int GroundPaths::root(int node) {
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

void GroundPaths::join(int a, int b) {
    if (a >= ground || b >= ground) {
        return;
    }
    const int ra = root(a);
    const int rb = root(b);
    if (ra != rb) {
        parent[static_cast<std::size_t>(std::max(ra, rb))] = std::min(ra, rb);
    }
}

std::optional<UngroundedDrive> find_ungrounded_drive(const Circuit& circuit, bool capacitors_conduct) {
    GroundPaths paths(circuit, capacitors_conduct);
    const std::vector<bool> driven = driven_groups(circuit, paths);
    const int node_count = circuit.num_nodes();
    const auto driven_node = [&](int node) {
        return node >= 0 && node < node_count && !paths.grounded(node) &&
               driven[static_cast<std::size_t>(paths.root(node))];
    };
    const std::size_t devices = std::min(circuit.devices.size(), circuit.connections.size());
    for (std::size_t d = 0; d < devices; ++d) {
        const std::vector<int>& nodes = circuit.connections[d].nodes;
        if (!std::holds_alternative<CurrentSource>(circuit.devices[d]) || nodes.size() < 2) {
            continue;
        }
        // The node the current enters, unless only the other end is in such a group.
        for (const int node : {nodes[1], nodes[0]}) {
            if (driven_node(node)) {
                return UngroundedDrive{d, node};
            }
        }
    }
    return std::nullopt;
}

std::vector<FloatingNodeGroup> find_floating_node_groups(const Circuit& circuit) {
    GroundPaths transient(circuit, true);
    const std::vector<bool> driven = driven_groups(circuit, transient);
    const int node_count = circuit.num_nodes();
    std::vector<int> group_of_root(static_cast<std::size_t>(node_count), -1);
    std::vector<FloatingNodeGroup> groups;
    // In index order, so that a group's first node is its root.
    for (int node = 0; node < node_count; ++node) {
        if (transient.grounded(node)) {
            continue;
        }
        const int root = transient.root(node);
        if (driven[static_cast<std::size_t>(root)]) {
            continue;
        }
        int& index = group_of_root[static_cast<std::size_t>(root)];
        if (index < 0) {
            index = static_cast<int>(groups.size());
            groups.push_back({root, {}});
        }
        groups[static_cast<std::size_t>(index)].nodes.push_back(node);
    }
    return groups;
}

}  // namespace tarvex::v1
