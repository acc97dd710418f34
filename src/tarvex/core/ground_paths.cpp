/*
 * Groups the circuit's nodes by the conducting paths between them, and uses those groups to find
 * current sources with nowhere to send their current, node groups nothing ties to ground, and the
 * zero-off-conductance devices at a group's edge. A union-find over the node indices, with ground
 * in one extra slot past them, is reset by start_building and filled by join_devices. join_devices
 * builds a StartStates only when a zero-off-conductance device needs one, to tell from the start
 * state whether that device conducts. One-way devices are held aside and joined by
 * conduct_driven_currents once the current-source balance shows a current forced through them.
 * driven_group reads only what the last balance_drives left, so a balance must follow the last
 * join.
 */
#include "tarvex/core/ground_paths.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <variant>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/control_blocks.hpp"
#include "tarvex/core/device_visit.hpp"

namespace tarvex::v1 {

namespace {

// The terminals a switching device switches and its conductance when off.
struct SwitchedTerminals {
    // Indices into the device's connection nodes, not node numbers; in every device listed below,
    // first is lower than second.
    std::size_t first = 0;
    std::size_t second = 0;
    // Zero means the device conducts nothing while off, which is the case that needs the start
    // state.
    double g_off = 0.0;
};

// Nullopt for any device that does not switch; those are joined by join_devices' general table
// instead.
std::optional<SwitchedTerminals> switched_terminals(const DeviceVariant& device) {
    using Switched = std::optional<SwitchedTerminals>;
    return visit_device(device, DeviceTable{
        [](const IdealDiode& diode) -> Switched { return SwitchedTerminals{0, 1, diode.g_off}; },
        [](const IdealSwitch& sw) -> Switched { return SwitchedTerminals{0, 1, sw.g_off}; },
        [](const VoltageControlledSwitch& sw) -> Switched { return SwitchedTerminals{1, 2, sw.g_off}; },
        [](const MOSFET& mosfet) -> Switched { return SwitchedTerminals{1, 2, mosfet.params().g_off}; },
        [](const IGBT& igbt) -> Switched { return SwitchedTerminals{1, 2, igbt.params().g_off}; },
        [](const auto&) -> Switched { return std::nullopt; },
    });
}

// How a device that conducts nothing when off stands where an analysis starts.
enum class StartConduction { off, both_ways, forward };

// Works out everything at construction: the driven switch states, then the generators' overrides
// of them, then the node voltages the grounded sources fix. The source levels go into the caller's
// vector, so they outlive this object.
class StartStates {
public:
    // fixed: storage for the source levels by node.
    StartStates(const Circuit& circuit, const AnalysisStart& start, std::vector<std::optional<double>>& fixed)
        : circuit(circuit), x(start.x), fixed(fixed) {
        const BusyScope busy = circuit.busy_scope();  // PWM duty callbacks run here
        // With switches_set, driven stays empty, so set_state falls through to the overrides
        // alone.
        if (!start.switches_set) {
            driven = circuit.driven_switch_states(start.time);
            if (start.generators_drive) {
                follow_fixed_duty_generators(start.time);
            }
        }
        fix_source_nodes(start.time);
    }

    // A switch a driver source sets, else one under an override (nullopt: neither).
    std::optional<bool> set_state(std::size_t device) const {
        // A driver's state takes precedence over an override.
        if (device < driven.size() && driven[device]) {
            return driven[device];
        }
        if (device < circuit.switch_overrides.size() && circuit.switch_overrides[device].active) {
            return circuit.switch_overrides[device].state;
        }
        return std::nullopt;
    }
    // A node a grounded source fixes stands at the source's voltage from the first iterate
    // on, whatever the start state holds; any other node as the start state holds it.
    double voltage(int node) const {
        if (node < 0) {
            return 0.0;
        }
        const auto n = static_cast<std::size_t>(node);
        if (n < fixed.size() && fixed[n]) {
            return *fixed[n];
        }
        // A node past the end of x reads 0 V rather than failing.
        return node < x.size() ? x[node] : 0.0;
    }

private:
    // A generator whose duty comes from a channel or its input takes it at its first
    // evaluation: what it sets is not known before then.
    void follow_fixed_duty_generators(double t) {
        for (const VirtualComponent& component : circuit.virtual_components()) {
            const auto target = component.metadata.find("target_component");
            // Only pwm_generator components that name a target are considered; anything else is
            // skipped.
            if (component.type != "pwm_generator" || target == component.metadata.end()) {
                continue;
            }
            const auto device = circuit.device_index_by_name.find(target->second);
            ControlBlockBinding p;
            bind_pwm_generator(component, p);
            // Generators whose duty depends on a channel or an input are left as
            // driven_switch_states set them; a target beyond driven's length is ignored.
            if (device == circuit.device_index_by_name.end() || device->second >= driven.size() ||
                p.has_duty_channel || p.duty_from_input) {
                continue;
            }
            // Replaces whatever the driver sources set for this target.
            driven[device->second] = generator_output(p, GeneratorDuty{}, 0.0).on_at(t);
        }
    }

    void fix_source_nodes(double t) {
        // Every node starts unfixed on each construction; a negative node count gives an empty
        // vector.
        fixed.assign(static_cast<std::size_t>(std::max(circuit.num_nodes(), 0)), std::nullopt);
        const std::size_t devices = std::min(circuit.devices.size(), circuit.connections.size());
        for (std::size_t d = 0; d < devices; ++d) {
            const std::vector<int>& nodes = circuit.connections[d].nodes;
            const auto fix = [&](double value) {
                if (nodes.size() < 2) {
                    return;
                }
                const auto place = [&](int node, double v) {
                    if (node >= 0 && static_cast<std::size_t>(node) < fixed.size()) {
                        fixed[static_cast<std::size_t>(node)] = v;
                    }
                };
                // Only a source with exactly one grounded terminal fixes a node; one between two
                // nodes, or between two grounds, fixes nothing. A 5 V source on nodes {3, -1}
                // fixes node 3 at 5 V; on {-1, 3} it fixes node 3 at -5 V. A later source on the
                // same node overwrites an earlier one.
                if (nodes[0] >= 0 && nodes[1] < 0) {
                    place(nodes[0], value);
                } else if (nodes[0] < 0 && nodes[1] >= 0) {
                    place(nodes[1], -value);
                }
            };
            visit_device(circuit.devices[d], DeviceTable{
                [&](const VoltageSource& source) { fix(source.voltage()); },
                [&](const PWMVoltageSource& source) { fix(source.voltage_at(t)); },
                [&](const SineVoltageSource& source) { fix(source.voltage_at(t)); },
                [&](const PulseVoltageSource& source) { fix(source.voltage_at(t)); },
                nothing_to_do,
            });
        }
    }

    const Circuit& circuit;
    const Eigen::VectorXd& x;
    std::vector<std::optional<bool>> driven;
    std::vector<std::optional<double>>& fixed;  // by node
};

StartConduction both_ways_if(bool on) { return on ? StartConduction::both_ways : StartConduction::off; }

// A set or overridden state takes precedence over the voltage tests, except for an ideal diode,
// which is always forward-only.
StartConduction conduction_at_start(const StartStates& start, std::size_t d, const DeviceVariant& device,
                                    const std::vector<int>& nodes) {
    const auto v = [&](std::size_t terminal) { return terminal < nodes.size() ? start.voltage(nodes[terminal]) : 0.0; };
    const std::optional<bool> set = start.set_state(d);
    return visit_device(device, DeviceTable{
        [](const IdealDiode&) { return StartConduction::forward; },
        [&](const IdealSwitch& sw) { return both_ways_if(set.value_or(sw.is_closed())); },
        [&](const VoltageControlledSwitch& sw) { return both_ways_if(set.value_or(v(0) > sw.v_threshold)); },
        [&](const MOSFET& mosfet) {
            const MOSFET::Params& p = mosfet.params();
            // The sign flips for a non-NMOS device: terminal 0 at 0 V and terminal 2 at 5 V give
            // vgs = -(0 - 5) = 5, compared against vth as for NMOS.
            const double vgs = (p.is_nmos ? 1.0 : -1.0) * (v(0) - v(2));
            return both_ways_if(set.value_or(vgs > p.vth));
        },
        [&](const IGBT& igbt) {
            if (set) {
                return both_ways_if(*set);
            }
            // Gated on, it still conducts only from collector to emitter.
            return v(0) - v(2) > igbt.params().vth ? StartConduction::forward : StartConduction::off;
        },
        [](const auto&) { return StartConduction::off; },
    });
}

}  // namespace

// With no start, a zero-off-conductance device joins its terminals only when off_devices_conduct
// is set; otherwise it is left open.
GroundPaths::GroundPaths(const Circuit& circuit, bool capacitors_conduct, bool off_devices_conduct) {
    start_building(circuit);
    join_devices(circuit, capacitors_conduct, nullptr, off_devices_conduct);
}

GroundPaths::GroundPaths(const Circuit& circuit, bool capacitors_conduct, const AnalysisStart& start) {
    rebuild(circuit, capacitors_conduct, start);
}

void GroundPaths::rebuild(const Circuit& circuit, bool capacitors_conduct, const AnalysisStart& start) {
    start_building(circuit);
    join_devices(circuit, capacitors_conduct, &start, false);
}

// Ground takes slot num_nodes, and each slot starts as its own root, so a build always begins with
// no joins and no one-way devices.
void GroundPaths::start_building(const Circuit& circuit) {
    ground = circuit.num_nodes();
    parent.resize(static_cast<std::size_t>(ground) + 1);
    std::iota(parent.begin(), parent.end(), 0);
    one_way.clear();
}

void GroundPaths::join_devices(const Circuit& circuit, bool capacitors_conduct, const AnalysisStart* start,
                               bool off_devices_conduct) {
    // Fixed conductances are joined before any device is visited.
    for (const ConductanceStamp& conductance : circuit.conductances) {
        // A resistor of zero conductance is an open circuit.
        if (conductance.g != 0.0) {
            join(conductance.node_a, conductance.node_b);
        }
    }
    // Read only for a device that conducts nothing when off: reading the sources may call
    // their duty callbacks.
    std::optional<StartStates> states;
    const std::size_t devices = std::min(circuit.devices.size(), circuit.connections.size());
    for (std::size_t d = 0; d < devices; ++d) {
        const std::vector<int>& nodes = circuit.connections[d].nodes;
        const auto pair = [&](std::size_t i, std::size_t j) {
            if (i < nodes.size() && j < nodes.size()) {
                join(nodes[i], nodes[j]);
            }
        };
        if (const std::optional<SwitchedTerminals> switched = switched_terminals(circuit.devices[d])) {
            const std::size_t i = switched->first;
            const std::size_t j = switched->second;
            // A non-zero off conductance conducts in every state, so such a device joins its
            // terminals whatever the start holds.
            if (switched->g_off != 0.0 || off_devices_conduct) {
                pair(i, j);
                continue;
            }
            // With no off conductance, a node that only such a device reaches is open
            // whenever the device is off: unless the start says how it stands, any state may
            // be off before the run ends.
            if (start == nullptr || i >= nodes.size() || j >= nodes.size()) {
                continue;
            }
            if (!states) {
                states.emplace(circuit, *start, source_levels);
            }
            // Forward devices are only recorded here; conduct_driven_currents decides later
            // whether current is forced through them.
            switch (conduction_at_start(*states, d, circuit.devices[d], nodes)) {
                case StartConduction::both_ways:
                    pair(i, j);
                    break;
                case StartConduction::forward:
                    // A terminal index at or past the node count is kept out of one_way, as join
                    // would ignore it anyway.
                    if (nodes[i] < ground && nodes[j] < ground) {
                        one_way.emplace_back(nodes[i], nodes[j]);
                    }
                    break;
                case StartConduction::off:
                    break;
            }
            continue;
        }
        // Every device not named here, such as an inductor or voltage source, joins terminals 0
        // and 1; a transformer joins each winding's own pair but never one winding to the other.
        visit_device(circuit.devices[d], DeviceTable{
            [](const Resistor&) {},  // by its conductance, above
            [&](const Capacitor&) {
                if (capacitors_conduct) {
                    pair(0, 1);
                }
            },
            [](const CurrentSource&) {},
            [&](const Transformer&) {
                pair(0, 1);
                pair(2, 3);
            },
            [&](const auto&) { pair(0, 1); },
        });
    }
}

void GroundPaths::balance_drives(const Circuit& circuit) {
    // Both vectors are indexed by node, though only root entries are written; grounded terminals
    // map to -1 and take no share.
    const auto node_count = static_cast<std::size_t>(std::max(circuit.num_nodes(), 0));
    net_drive.assign(node_count, 0.0);
    total_drive.assign(node_count, 0.0);
    const auto floating_root = [&](int node) {
        return node >= 0 && static_cast<std::size_t>(node) < node_count && !grounded(node) ? root(node) : -1;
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
        // A source inside one group, or with both ends grounded, moves no net current into or out
        // of any group.
        if (from == to) {
            continue;
        }
        // A source of 2 mA from a grounded node into group r leaves net_drive[r] = +0.002 and
        // total_drive[r] = 0.002.
        const double current = source->current();
        if (from >= 0) {
            net_drive[static_cast<std::size_t>(from)] -= current;
            total_drive[static_cast<std::size_t>(from)] += std::abs(current);
        }
        if (to >= 0) {
            net_drive[static_cast<std::size_t>(to)] += current;
            total_drive[static_cast<std::size_t>(to)] += std::abs(current);
        }
    }
}

bool GroundPaths::driven_group(int root) const {
    // The tolerance is relative: 1 A in and 1 A out of one group gives net 0 against total 2, so
    // the group is not driven.
    const auto r = static_cast<std::size_t>(root);
    // Sources whose currents cancel drive nothing. Written as !(a <= b): a current that is
    // not a number drives its group.
    return r < net_drive.size() && !(std::abs(net_drive[r]) <= 1e-9 * total_drive[r]);
}

void GroundPaths::conduct_driven_currents(const Circuit& circuit) {
    // One join a pass, from a balance of the groups as they stand: a join merges two groups'
    // currents, which may bias a device the pass already looked at.
    bool joined = !one_way.empty();
    // Each pass joins at most one device, and joins only across distinct groups, so the loop ends
    // once a full pass finds nothing to join.
    while (joined) {
        joined = false;
        balance_drives(circuit);
        const auto drives = [&](int node, double sign) {
            if (node < 0 || node >= ground || grounded(node)) {
                return false;
            }
            const int r = root(node);
            return driven_group(r) && sign * net_drive[static_cast<std::size_t>(r)] > 0.0;
        };
        for (const auto& [anode, cathode] : one_way) {
            // The anode's group pushes current out when its net drive is positive; the cathode's
            // group pulls current in when its net drive is negative.
            if (root(anode) != root(cathode) && (drives(anode, 1.0) || drives(cathode, -1.0))) {
                join(anode, cathode);
                joined = true;
                break;
            }
        }
    }
}

// Finds the root, then points every slot on the path straight at it so later lookups are short.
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
    // Indices at or past the node count are dropped; negative ones stand for ground through slot.
    if (a >= ground || b >= ground) {
        return;
    }
    const int ra = root(a);
    const int rb = root(b);
    if (ra != rb) {
        // The larger root is hung under the smaller, which keeps each group's root at its lowest
        // slot.
        parent[static_cast<std::size_t>(std::max(ra, rb))] = std::min(ra, rb);
    }
}

std::optional<UngroundedDrive> find_ungrounded_drive(const Circuit& circuit, bool capacitors_conduct,
                                                     const AnalysisStart& start) {
    GroundPaths paths;
    return find_ungrounded_drive(paths, circuit, capacitors_conduct, start);
}

std::optional<UngroundedDrive> find_ungrounded_drive(GroundPaths& paths, const Circuit& circuit,
                                                     bool capacitors_conduct, const AnalysisStart& start) {
    // The order matters: rebuild resets the groups, the driven joins may merge groups, and only a
    // balance taken after them matches the final groups.
    paths.rebuild(circuit, capacitors_conduct, start);
    paths.conduct_driven_currents(circuit);
    paths.balance_drives(circuit);
    const int node_count = circuit.num_nodes();
    const auto driven_node = [&](int node) {
        return node >= 0 && node < node_count && !paths.grounded(node) && paths.driven_group(paths.root(node));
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

bool switching_may_strand_a_drive(const Circuit& circuit) {
    // Both kinds of device must be present; either one alone cannot strand a current, so callers
    // can skip the full search.
    const auto holds = [&](auto&& is) { return std::any_of(circuit.devices.begin(), circuit.devices.end(), is); };
    return holds([](const DeviceVariant& d) { return std::holds_alternative<CurrentSource>(d); }) &&
           holds([](const DeviceVariant& d) {
               const std::optional<SwitchedTerminals> switched = switched_terminals(d);
               return switched && switched->g_off == 0.0;
           });
}

std::vector<std::size_t> open_devices_around(GroundPaths& paths, const Circuit& circuit, int node) {
    std::vector<std::size_t> open;
    const int node_count = circuit.num_nodes();
    if (node < 0 || node >= node_count) {
        return open;
    }
    const int group = paths.root(node);
    // A negative terminal reads as ground's group.
    const auto inside = [&](int terminal) { return terminal < node_count && paths.root(terminal) == group; };
    const std::size_t devices = std::min(circuit.devices.size(), circuit.connections.size());
    for (std::size_t d = 0; d < devices; ++d) {
        const std::optional<SwitchedTerminals> switched = switched_terminals(circuit.devices[d]);
        const std::vector<int>& nodes = circuit.connections[d].nodes;
        // Checking only the second index is enough, since every switched pair has first below
        // second.
        if (switched && switched->g_off == 0.0 && switched->second < nodes.size() &&
            inside(nodes[switched->first]) != inside(nodes[switched->second])) {
            open.push_back(d);
        }
    }
    return open;
}

std::vector<FloatingNodeGroup> find_floating_node_groups(const Circuit& circuit) {
    // Capacitors conduct here and zero-off-conductance devices stay open; with no start, a group
    // counts as floating only if it lacks a ground path in every switch state.
    GroundPaths transient(circuit, true);
    transient.balance_drives(circuit);
    const int node_count = circuit.num_nodes();
    std::vector<int> group_of_root(static_cast<std::size_t>(node_count), -1);
    std::vector<FloatingNodeGroup> groups;
    // In index order, so that a group's first node is its root.
    for (int node = 0; node < node_count; ++node) {
        if (transient.grounded(node)) {
            continue;
        }
        const int root = transient.root(node);
        // A driven group is find_ungrounded_drive's to report, and takes no shunt.
        if (transient.driven_group(root)) {
            continue;
        }
        int& index = group_of_root[static_cast<std::size_t>(root)];
        if (index < 0) {
            index = static_cast<int>(groups.size());
            // The group's row is its root; with nodes visited in ascending order, the root is also
            // the first node added.
            groups.push_back({root, {}});
        }
        groups[static_cast<std::size_t>(index)].nodes.push_back(node);
    }
    return groups;
}

}  // namespace tarvex::v1
