/*
 * Finds the capacitor islands of a circuit with a union-find over its nodes. Each capacitor
 * between two distinct nodes merges their sets, while a capacitor with a terminal off the node
 * range, and every voltage source terminal, marks nodes as held. Each node of an island of two or
 * more nodes with no held node maps to that island's lowest-numbered node, and each device is
 * flagged when all its terminals share one island. The result is empty when no capacitor joins two
 * nodes or when every joined group is held.
 */
#include "tarvex/core/cut_set_rows.hpp"

#include <numeric>
#include <variant>

#include "tarvex/core/circuit.hpp"

namespace tarvex::v1 {

namespace {

bool is_voltage_source(const DeviceVariant& device) {
    return std::holds_alternative<VoltageSource>(device) || std::holds_alternative<PWMVoltageSource>(device) ||
           std::holds_alternative<SineVoltageSource>(device) || std::holds_alternative<PulseVoltageSource>(device);
}

// Path halving points each visited node at its grandparent, so later lookups stay short; parent
// must hold valid node indices.
int root_of(std::vector<int>& parent, int node) {
    while (parent[node] != node) {
        parent[node] = parent[parent[node]];
        node = parent[node];
    }
    return node;
}

}  // namespace

CutSetRows CutSetRows::find(const Circuit& circuit) {
    CutSetRows rows;
    const int nodes = circuit.num_nodes();
    // Devices beyond the shorter of the two lists are never examined, and their inside_island
    // entry stays 0.
    const std::size_t devices = std::min(circuit.devices.size(), circuit.connections.size());
    std::vector<int> parent(static_cast<std::size_t>(nodes));
    std::iota(parent.begin(), parent.end(), 0);
    // Nodes whose potential something other than leakage may hold: a capacitor to ground, a
    // voltage source's terminal.
    std::vector<std::uint8_t> held(static_cast<std::size_t>(nodes), 0);
    bool joined = false;
    for (std::size_t d = 0; d < devices; ++d) {
        const std::vector<int>& terminals = circuit.connections[d].nodes;
        // A capacitor with fewer than two terminals is ignored.
        if (std::holds_alternative<Capacitor>(circuit.devices[d]) && terminals.size() >= 2) {
            const int a = terminals[0];
            const int b = terminals[1];
            if (a >= 0 && b >= 0 && a < nodes && b < nodes) {
                if (a != b) {
                    parent[root_of(parent, a)] = root_of(parent, b);
                    joined = true;
                }
            } else {
                for (const int node : {a, b}) {
                    if (node >= 0 && node < nodes) {
                        held[node] = 1;
                    }
                }
            }
        } else if (is_voltage_source(circuit.devices[d])) {
            for (const int node : terminals) {
                if (node >= 0 && node < nodes) {
                    held[node] = 1;
                }
            }
        }
    }
    if (!joined) {
        return rows;
    }
    // Per island (by root): its size, whether any node is held, and its first node.
    std::vector<int> size(static_cast<std::size_t>(nodes), 0);
    std::vector<std::uint8_t> island_held(static_cast<std::size_t>(nodes), 0);
    std::vector<int> first(static_cast<std::size_t>(nodes), -1);
    // Nodes are visited in ascending order, so first is the lowest-numbered node of each island;
    // nodes 4, 2 and 7 joined give row 2.
    for (int node = 0; node < nodes; ++node) {
        const int root = root_of(parent, node);
        ++size[root];
        island_held[root] |= held[node];
        if (first[root] < 0) {
            first[root] = node;
        }
    }
    std::vector<int> row_of(static_cast<std::size_t>(nodes), -1);
    bool any = false;
    for (int node = 0; node < nodes; ++node) {
        const int root = root_of(parent, node);
        // A lone node (size 1) is never an island, even when unheld.
        if (size[root] >= 2 && !island_held[root]) {
            row_of[node] = first[root];
            any = true;
        }
    }
    if (!any) {
        return rows;
    }
    rows.row_of_node = std::move(row_of);
    rows.inside_island.assign(circuit.devices.size(), 0);
    for (std::size_t d = 0; d < devices; ++d) {
        const std::vector<int>& terminals = circuit.connections[d].nodes;
        // A device with no terminals is not inside, nor is one with any terminal off the node
        // range, outside every island, or in a different island from its first terminal.
        bool inside = !terminals.empty();
        for (const int node : terminals) {
            inside = inside && node >= 0 && node < nodes && rows.row_of_node[node] >= 0 &&
                     rows.row_of_node[node] == rows.row_of_node[terminals.front()];
        }
        rows.inside_island[d] = inside ? 1 : 0;
    }
    return rows;
}

}  // namespace tarvex::v1
