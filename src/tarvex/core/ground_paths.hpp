#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tarvex/core/stamp_sink.hpp"

namespace tarvex::v1 {

class Circuit;

// What is known of the state an analysis starts from: the state vector x (node voltages
// first) and the time, at which the driver sources set the switches they drive. A transient
// evaluates its pwm_generators at its start too, before its first step: a generator of a
// fixed duty then sets its target as its output at that time (with generators_drive). In a
// run in progress the drivers and generators have set their switches already
// (switches_set): each switch stands as it is set.
struct AnalysisStart {
    const Eigen::VectorXd& x;
    double time = 0.0;
    bool generators_drive = false;
    bool switches_set = false;
};

// The node groups that paths of conducting devices form. Resistors of non-zero conductance,
// inductors, voltage sources and transformer windings join their terminals; diodes,
// switches and the switched terminals of transistors join theirs whatever their state
// when they conduct while off, and otherwise only with off_devices_conduct. With
// capacitors_conduct the capacitors join theirs as well, as in a transient step, where each
// is a conductance C/dt. Current sources, gates, control inputs and virtual components join
// nothing.
class GroundPaths {
public:
    // Holds no circuit until built (rebuild).
    GroundPaths() = default;
    GroundPaths(const Circuit& circuit, bool capacitors_conduct, bool off_devices_conduct = false);
    // As an analysis from `start` finds them: a device that conducts nothing when off joins
    // its terminals when it conducts there (a closed or driven-on switch, a transistor whose
    // gate or override turns it on); a diode, or an IGBT turned on, only once the current
    // sources drive a current through it in its forward direction (conduct_driven_currents).
    GroundPaths(const Circuit& circuit, bool capacitors_conduct, const AnalysisStart& start);
    // Built again as the constructor above builds, in the storage held: once it has held a
    // circuit of this size, a build with start.switches_set allocates nothing.
    void rebuild(const Circuit& circuit, bool capacitors_conduct, const AnalysisStart& start);

    // The lowest node of the node's group.
    int root(int node);
    // True for ground and for every node a path joins to it.
    bool grounded(int node) { return root(node) == root(ground); }
    // Joins the one-way devices that the current sources drive a current into: a group with
    // no path to ground that a net current enters can only let it out through one whose
    // anode it holds, and one that a net current leaves only take it in through one whose
    // cathode it holds; each join may bias the next.
    void conduct_driven_currents(const Circuit& circuit);
    // Sums the currents the current sources drive into each group that no path joins to
    // ground, for driven_group to read, as the groups stand now.
    void balance_drives(const Circuit& circuit);
    // Whether a net current enters or leaves the group of this root, by the last balance.
    bool driven_group(int root) const;

private:
    int slot(int node) const { return node < 0 ? ground : node; }
    // Indices past the node count (which builders do not check) join nothing.
    void join(int a, int b);
    void start_building(const Circuit& circuit);
    void join_devices(const Circuit& circuit, bool capacitors_conduct, const AnalysisStart* start,
                      bool off_devices_conduct);

    std::vector<int> parent;  // ground takes the last slot
    int ground = 0;
    // Anode and cathode of each one-way device that may conduct, forward only.
    std::vector<std::pair<int, int>> one_way;
    // By root: the net current driven into the group (positive: it enters), and the sum of
    // the magnitudes of the currents that drive it.
    std::vector<double> net_drive;
    std::vector<double> total_drive;
    // By node: the voltage a grounded source fixes at the start, when one does.
    std::vector<std::optional<double>> source_levels;
};

// A current source driving a node group that no path joins to ground: the current has
// nowhere to go, Kirchhoff's current law cannot hold for the group, and no solution exists.
struct UngroundedDrive {
    std::size_t source = 0;  // device index of the current source
    int node = -1;           // its terminal in the group
};

// The first such source in device order, as an analysis from `start` finds the paths, or
// nothing.
std::optional<UngroundedDrive> find_ungrounded_drive(const Circuit& circuit, bool capacitors_conduct,
                                                     const AnalysisStart& start);
// The same, with the paths built in `paths` (where they stay, for the calls below).
std::optional<UngroundedDrive> find_ungrounded_drive(GroundPaths& paths, const Circuit& circuit,
                                                     bool capacitors_conduct, const AnalysisStart& start);

// Only a device that conducts nothing when off (a diode, switch or transistor of zero g_off)
// can leave a node without a path when it switches, and only a current source then has
// nowhere to go: whether the circuit holds both.
bool switching_may_strand_a_drive(const Circuit& circuit);

// The devices that conduct nothing when off with one switched terminal inside the node's
// group of `paths` and the other outside it, in device order: none of them conducts, and
// any one that did would join the group to more of the circuit.
std::vector<std::size_t> open_devices_around(GroundPaths& paths, const Circuit& circuit, int node);

// A node group that no path joins to ground, not even through a capacitor, and that no
// current source drives: nothing fixes its potential (a node that only control inputs,
// gates or virtual components touch is one), and its equations are singular. A small
// conductance from its lowest node to ground fixes the potential at 0 V and carries no
// current, since nothing else connects the group. At the operating point, where the
// capacitors are open, the charge balances of the group's parts fix all but that same
// potential (floating_charge.hpp), so the shunt serves there too.
struct FloatingNodeGroup {
    int row = -1;            // the group's lowest node, where the shunt is stamped
    std::vector<int> nodes;  // every node of the group, in index order
};

inline constexpr double floating_node_conductance = 1e-9;  // S

std::vector<FloatingNodeGroup> find_floating_node_groups(const Circuit& circuit);

template <typename Sink>
void stamp_floating_node_shunts(Sink& sink, const std::vector<FloatingNodeGroup>& groups, const StateView& x) {
    for (const FloatingNodeGroup& group : groups) {
        sink.matrix(group.row, group.row, floating_node_conductance);
        sink.residual(group.row, floating_node_conductance * x(group.row));
    }
}

}  // namespace tarvex::v1
