#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "tarvex/core/stamp_sink.hpp"

namespace tarvex::v1 {

class Circuit;

// A capacitor at the edge of a floating group: side is +1 when its first terminal lies in
// the group, -1 when its second does.
struct FloatingChargeTerm {
    std::size_t device = 0;
    int node_a = -1;
    int node_b = -1;
    double side = 1.0;
};

// Nodes that no DC path joins to ground: only capacitors (or current sources) reach them.
// With the capacitors open, Kirchhoff's current law leaves the group's potential free; the
// charge on the group's capacitor plates fixes it. The operating point keeps that charge
// at the value of the capacitors' initial voltages: the group's rows sum to zero, so the
// charge balance is added to one of them, `row`, without changing the others' solution.
struct FloatingChargeGroup {
    int row = -1;
    std::vector<FloatingChargeTerm> terms;
};

// The groups that GroundPaths forms with the capacitors open and every switching device
// joined, whatever its off conductance. A group without capacitors gets no balance
// (ground_paths.hpp ties it to ground instead).
std::vector<FloatingChargeGroup> find_floating_charge_groups(const Circuit& circuit);

// Charge of each group relative to its initial charge, over the group's total capacitance
// (a voltage), added to the group's row. capacitance(d) and initial_voltage(d) read
// capacitor d.
template <typename Sink, typename Capacitance, typename InitialVoltage>
void stamp_floating_charges(Sink& sink, const std::vector<FloatingChargeGroup>& groups, const StateView& x,
                            Capacitance capacitance, InitialVoltage initial_voltage) {
    for (const FloatingChargeGroup& group : groups) {
        double total = 0.0;
        for (const FloatingChargeTerm& term : group.terms) {
            total += std::abs(capacitance(term.device));
        }
        if (!(total > 0.0)) {
            continue;
        }
        double balance = 0.0;
        for (const FloatingChargeTerm& term : group.terms) {
            const double weight = term.side * capacitance(term.device) / total;
            balance += weight * (x(term.node_a) - x(term.node_b) - initial_voltage(term.device));
            if (term.node_a >= 0) {
                sink.matrix(group.row, term.node_a, weight);
            }
            if (term.node_b >= 0) {
                sink.matrix(group.row, term.node_b, -weight);
            }
        }
        sink.residual(group.row, balance);
    }
}

}  // namespace tarvex::v1
