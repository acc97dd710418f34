/*
 * Moves node voltages in x so that capacitor charges are conserved wherever the capacitors'
 * initial voltages disagree with x. It first keeps the capacitors that can hold charge, and
 * returns at once if each of them already agrees with x. Otherwise a union-find merges the free
 * nodes that these capacitors join into groups. Each group is marked for whether a disagreeing
 * capacitor touches it and whether a fixed node or ground bounds it. Each touched group is then
 * solved alone as a sparse charge-balance system, and the result overwrites that group's nodes in
 * x.
 */
#include "tarvex/core/capacitor_charges.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

#include <Eigen/SparseCore>
#include <Eigen/SparseLU>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/device_visit.hpp"

namespace tarvex::v1 {

namespace {

// Terminal indices as the connection lists them. An index outside 0..n-1 reads as 0 V and counts
// as not free, as ground does.
struct ChargedCapacitor {
    int a = -1;
    int b = -1;
    double capacitance = 0.0;
    double voltage = 0.0;  // initial, from a to b
};

// Finds a root with path halving: each visited node is repointed to its grandparent, so later
// lookups on the same chain are shorter. It modifies parent.
int find_root(std::vector<int>& parent, int node) {
    while (parent[static_cast<std::size_t>(node)] != node) {
        const int up = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(node)])];
        parent[static_cast<std::size_t>(node)] = up;
        node = up;
    }
    return node;
}

}  // namespace

void conserve_capacitor_charges(const Circuit& circuit, Eigen::VectorXd& x, const std::vector<bool>& fixed) {
    const int n = circuit.num_nodes();
    const auto node_value = [&](int node) { return node >= 0 && node < n ? x[node] : 0.0; };
    const auto free_node = [&](int node) { return node >= 0 && node < n && !fixed[static_cast<std::size_t>(node)]; };
    // Whether a capacitor's initial voltage differs from the one x puts across it.
    const auto disagrees = [&](const ChargedCapacitor& c) {
        // The tolerance is relative to the largest of the three magnitudes. When all three are
        // zero, the difference is also zero and the capacitor agrees.
        const double scale = std::max({std::abs(c.voltage), std::abs(node_value(c.a)), std::abs(node_value(c.b))});
        return std::abs(node_value(c.a) - node_value(c.b) - c.voltage) > 1e-12 * scale;
    };
    std::vector<ChargedCapacitor> capacitors;
    bool disagree = false;
    for (std::size_t i = 0; i < circuit.devices.size(); ++i) {
        const std::vector<int>& nodes = circuit.connections[i].nodes;
        visit_device(circuit.devices[i], DeviceTable{
                                             [&](const Capacitor& d) {
                                                 const ChargedCapacitor c{nodes[0], nodes[1], d.capacitance(),
                                                                          d.initial_voltage};
                                                 // One that no free node bounds, or that joins a
                                                 // node to itself, holds no charge to share.
                                                 if (!(c.capacitance > 0.0) || !std::isfinite(c.capacitance) ||
                                                     !std::isfinite(c.voltage) || c.a == c.b ||
                                                     (!free_node(c.a) && !free_node(c.b))) {
                                                     return;
                                                 }
                                                 disagree = disagree || disagrees(c);
                                                 capacitors.push_back(c);
                                             },
                                             nothing_to_do,
                                         });
    }
    // Nothing is grouped or solved when every kept capacitor agrees within tolerance, so x stays
    // exactly as given.
    if (!disagree) {
        return;
    }
    // Groups of free nodes that capacitors join; fixed nodes and ground bound them.
    std::vector<int> parent(static_cast<std::size_t>(n));
    std::iota(parent.begin(), parent.end(), 0);
    for (const ChargedCapacitor& c : capacitors) {
        if (free_node(c.a) && free_node(c.b)) {
            const int ra = find_root(parent, c.a);
            const int rb = find_root(parent, c.b);
            // The smaller root becomes the parent, so each root stays the lowest node index of its
            // group. Members are later pushed in increasing order, which makes the root the first
            // member and local row 0.
            parent[static_cast<std::size_t>(std::max(ra, rb))] = std::min(ra, rb);
        }
    }
    std::vector<bool> touched(static_cast<std::size_t>(n), false);
    std::vector<bool> bounded(static_cast<std::size_t>(n), false);
    for (const ChargedCapacitor& c : capacitors) {
        // A group is touched if any of its capacitors disagrees. It is bounded if any capacitor in
        // it reaches a node that is not free: a fixed node, ground or an index outside the
        // circuit.
        const bool off = disagrees(c);
        for (const int node : {c.a, c.b}) {
            if (free_node(node)) {
                const int root = find_root(parent, node);
                touched[static_cast<std::size_t>(root)] = touched[static_cast<std::size_t>(root)] || off;
                const int other = node == c.a ? c.b : c.a;
                bounded[static_cast<std::size_t>(root)] = bounded[static_cast<std::size_t>(root)] || !free_node(other);
            }
        }
    }
    // Each group that a disagreeing capacitor touches: one charge balance per node. Nodes
    // and capacitors are sorted into their groups first, so that the work grows with the
    // circuit, not with the number of groups times its size.
    std::vector<int> local(static_cast<std::size_t>(n), -1);
    std::vector<std::vector<int>> members_of(static_cast<std::size_t>(n));
    std::vector<std::vector<std::size_t>> capacitors_of(static_cast<std::size_t>(n));
    for (int node = 0; node < n; ++node) {
        if (free_node(node)) {
            const int root = find_root(parent, node);
            if (touched[static_cast<std::size_t>(root)]) {
                std::vector<int>& members = members_of[static_cast<std::size_t>(root)];
                local[static_cast<std::size_t>(node)] = static_cast<int>(members.size());
                members.push_back(node);
            }
        }
    }
    for (std::size_t k = 0; k < capacitors.size(); ++k) {
        // Every kept capacitor has at least one free terminal, so this picks a node inside its
        // group.
        const int node = free_node(capacitors[k].a) ? capacitors[k].a : capacitors[k].b;
        const int root = find_root(parent, node);
        if (touched[static_cast<std::size_t>(root)]) {
            capacitors_of[static_cast<std::size_t>(root)].push_back(k);
        }
    }
    for (int root = 0; root < n; ++root) {
        const std::vector<int>& members = members_of[static_cast<std::size_t>(root)];
        if (members.empty()) {
            continue;
        }
        const bool pinned = !bounded[static_cast<std::size_t>(root)];  // the lowest node keeps its voltage
        const Eigen::Index size = static_cast<Eigen::Index>(members.size());
        std::vector<Eigen::Triplet<double>> entries;
        Eigen::VectorXd charge = Eigen::VectorXd::Zero(size);
        for (const std::size_t k : capacitors_of[static_cast<std::size_t>(root)]) {
            const ChargedCapacitor& c = capacitors[k];
            for (const int side : {0, 1}) {
                const int node = side == 0 ? c.a : c.b;
                const int other = side == 0 ? c.b : c.a;
                if (!free_node(node)) {
                    continue;
                }
                const int row = local[static_cast<std::size_t>(node)];
                // In an unbounded group the balance rows sum to zero and leave the common voltage
                // free. Row 0 therefore drops its balance and is replaced below by V = x at the
                // lowest node, which makes the solution unique.
                if (pinned && row == 0) {
                    continue;
                }
                // C (V(node) - V(other)) = C times the plate's initial voltage.
                charge[row] += c.capacitance * (side == 0 ? c.voltage : -c.voltage);
                // setFromTriplets sums duplicate entries, so a node's diagonal collects the
                // capacitance of every capacitor on it. Example: one free node with two 1 F
                // capacitors to ground at 2 V and 4 V gives 2·V = 6, so V = 3 V and the total
                // charge of 6 C is kept.
                entries.emplace_back(row, row, c.capacitance);
                if (free_node(other)) {
                    entries.emplace_back(row, local[static_cast<std::size_t>(other)], -c.capacitance);
                } else {
                    // The voltage of a fixed or ground neighbour is known, so its term moves to
                    // the right-hand side.
                    charge[row] += c.capacitance * node_value(other);
                }
            }
        }
        // Example: a 1 F capacitor from free node 0 to free node 1 at 5 V, with x = [0, 0] and
        // nothing fixed. Row 0 becomes V0 = 0 and row 1 becomes V1 − V0 = −5, so V1 = −5 V and the
        // capacitor again holds 5 V.
        if (pinned) {
            entries.emplace_back(0, 0, 1.0);
            charge[0] = x[members.front()];
        }
        Eigen::SparseMatrix<double> balance(size, size);
        balance.setFromTriplets(entries.begin(), entries.end());
        Eigen::SparseLU<Eigen::SparseMatrix<double>> lu;
        lu.compute(balance);
        // A singular balance or a non-finite solution leaves this group's nodes as x had them,
        // while the other groups are still solved.
        if (lu.info() != Eigen::Success) {
            continue;
        }
        const Eigen::VectorXd voltages = lu.solve(charge);
        if (lu.info() != Eigen::Success || !voltages.allFinite()) {
            continue;
        }
        // Only the group's own members are written, so nodes in groups that no disagreeing
        // capacitor touches keep their voltages.
        for (Eigen::Index k = 0; k < size; ++k) {
            x[members[static_cast<std::size_t>(k)]] = voltages[k];
        }
    }
}

}  // namespace tarvex::v1
