/*
 * Builds and maintains the runtime circuit: node naming, device placement with checked parameters,
 * deferred branch renumbering, the starting state, switch states and driver bindings, and access
 * to PWM sources. Each builder checks its arguments, then place_device appends the device and its
 * connection record, numbers any branch currents after the existing ones and raises the structure
 * revision. Adding a node after a branch owner only records the node. refresh_numbering later
 * shifts every stored branch index by the change in node count and marks the assembly bindings
 * stale. Readers of branch indices, such as signal_names, initial_state and assembly_bindings,
 * bring the numbering up to date first.
 */
#include "tarvex/core/circuit.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "tarvex/core/capacitor_charges.hpp"
#include "tarvex/core/device_roles.hpp"
#include "tarvex/core/device_visit.hpp"
#include "tarvex/core/event_devices.hpp"
#include "tarvex/core/messages.hpp"
#include "tarvex/core/source_param_checks.hpp"
#include "tarvex/core/thermal_scale.hpp"

namespace tarvex::v1 {

namespace {

// Returned by node_name for every negative index, matching ground()'s -1.
const std::string ground_node_name = "0";

// Copies the connection's branch indices into the records that keep their own copy.
void refresh_branch_index(DeviceVariant& device, const DeviceConnection& connection) {
    // Only the voltage sources and the transformer keep their own copy of a branch index, and the
    // transformer also takes the second one. Every other device is left alone.
    visit_device(device, DeviceTable{
        [&](VoltageSource& d) { d.branch_index = connection.branch_index; },
        [&](PWMVoltageSource& d) { d.set_branch_index(connection.branch_index); },
        [&](SineVoltageSource& d) { d.branch_index = connection.branch_index; },
        [&](PulseVoltageSource& d) { d.branch_index = connection.branch_index; },
        [&](Transformer& d) {
            d.branch_index = connection.branch_index;
            d.branch_index2 = connection.branch_index2;
        },
        nothing_to_do,
    });
}

// Only capacitors and inductors store the timestep.
void set_device_timestep(DeviceVariant& device, double dt) {
    visit_device(device, DeviceTable{
        [&](Capacitor& d) { d.set_timestep(dt); },
        [&](Inductor& d) { d.set_timestep(dt); },
        nothing_to_do,
    });
}

struct NamedValue {
    double value;
    const char* name;
};

// A value that is not finite would reach every stamp as NaN or infinity.
void require_finite(std::initializer_list<NamedValue> values) {
    for (const NamedValue& v : values) {
        // The first value that is not finite throws with its name, and the values after it are not
        // checked.
        if (!std::isfinite(v.value)) {
            throw std::invalid_argument(not_finite_message(v.name));
        }
    }
}

// Zero, or so small that its reciprocal overflows: both would stamp an infinite term.
void require_finite_reciprocal(double value, const char* message) {
    // For example, 1e-320 is finite, but 1.0 / 1e-320 overflows to infinity, so it is refused just
    // as zero is.
    if (!std::isfinite(value) || !std::isfinite(1.0 / value)) {
        throw std::invalid_argument(message);
    }
}

void require_resistance(double resistance) {
    require_finite_reciprocal(resistance, "Resistance must be finite and non-zero");
}

}  // namespace

bool Circuit::is_ground_name(const std::string& name) {
    // Ground is "0" or "gnd" in any mix of case, such as "GND" or "Gnd"; every other name is an
    // ordinary node.
    if (name == "0") {
        return true;
    }
    if (name.size() != 3) {
        return false;
    }
    // Lowers ASCII letters only, without depending on the locale.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(name[0]) == 'g' && lower(name[1]) == 'n' && lower(name[2]) == 'd';
}

int Circuit::add_node(const std::string& name) {
    // A new node changes what an analysis reads, so it is refused while the circuit is in use.
    refuse_change();
    if (is_ground_name(name)) {
        // Ground names never enter the node list; all of them map to -1.
        return ground();
    }
    if (auto it = node_index_by_name.find(name); it != node_index_by_name.end()) {
        // A repeated name returns its existing index and leaves the revision as it is.
        return it->second;
    }
    const int index = num_nodes();
    node_name_list.push_back(name);
    node_index_by_name.emplace(name, index);
    ++structure_revision;
    // Branch k stays at index N + k, so every branch index moves up with a new node: once,
    // when next needed, rather than at every node.
    if (branch_count == 0) {
        // With no branch placed yet, there is nothing to shift, so the numbering stays current for
        // the new count.
        numbered_nodes = num_nodes();
    }
    return index;
}

void Circuit::refresh_numbering() const {
    // Example: branches numbered for 3 nodes, with 5 nodes now, give a shift of 2, so the second
    // branch moves from index 4 to 6.
    const int shift = num_nodes() - numbered_nodes;
    if (shift == 0) {
        return;
    }
    // Only the indices change, never which elements exist, so the elements (not const
    // objects) are updated through the const lists.
    for (std::size_t i = 0; i < connections.size(); ++i) {
        auto& connection = const_cast<DeviceConnection&>(connections[i]);
        // -1 marks a connection without that branch and must stay -1.
        if (connection.branch_index >= 0) {
            connection.branch_index += shift;
        }
        if (connection.branch_index2 >= 0) {
            connection.branch_index2 += shift;
        }
        // Only a connection that has a device record at the same position passes the new indices
        // on to it.
        if (i < devices.size()) {
            refresh_branch_index(const_cast<DeviceVariant&>(devices[i]), connection);
        }
    }
    numbered_nodes = num_nodes();
    bindings.resolved = false;  // its terminal array holds the old branch indices
}

void Circuit::refresh_topology() const {
    // Everything derived from names or indices is rebuilt: the written-name index, the branch
    // numbering, both sets of bindings and, on next use, the resolved driver list.
    ++structure_revision;
    written_name_index.clear();
    refresh_numbering();
    // Runs after the renumbering, because the resolution copies branch indices into its terminal
    // array.
    bindings.resolve(*this);
    virtual_bound.resolve(*this);
    drivers_resolved = false;
}

void Circuit::bind_virtual_components() {
    // Rereads what the components store; clearing the name index makes written_names rebuild it
    // from the first component.
    virtual_bound.resolve(*this);
    written_name_index.clear();
    drop_stale_list_caches();
}

const WrittenNameIndex& Circuit::written_names() const {
    // A list that shrank invalidates the whole index, which is then rebuilt from the start.
    if (written_name_index.components > virtual_component_list.size()) {
        written_name_index.clear();
    }
    // Indexes only the components appended since the last call, so a repeated call with an
    // unchanged list does no work.
    while (written_name_index.components < virtual_component_list.size()) {
        written_name_index.add(virtual_component_list[written_name_index.components]);
    }
    return written_name_index;
}

const VirtualBindings& Circuit::virtual_bindings() const {
    // Resolved lazily, only when current_for finds that the last resolution no longer matches the
    // circuit.
    if (!virtual_bound.current_for(*this)) {
        virtual_bound.resolve(*this);
    }
    return virtual_bound;
}

const AssemblyBindings& Circuit::refreshed_bindings() const {
    // Renumbers first, because renumbering can clear bindings.resolved and so make current_for
    // fail.
    refresh_numbering();
    if (!bindings.current_for(*this)) {
        bindings.resolve(*this);
    }
    return bindings;
}

int Circuit::get_node(const std::string& name) const {
    // Unlike add_node, get_node throws for an unknown name instead of creating a node.
    if (is_ground_name(name)) {
        return ground();
    }
    if (auto it = node_index_by_name.find(name); it != node_index_by_name.end()) {
        return it->second;
    }
    throw std::runtime_error(node_not_found_message(name));
}

const std::string& Circuit::node_name(int index) const {
    // Every negative index reads as ground, not only -1.
    if (index < 0) {
        return ground_node_name;
    }
    if (index >= num_nodes()) {
        throw std::out_of_range("Node index out of range: " + std::to_string(index));
    }
    return node_name_list[static_cast<std::size_t>(index)];
}

std::vector<std::string> Circuit::signal_names() const {
    // The branch indices must match the current node count before they are turned into slots.
    refresh_numbering();
    const int n = num_nodes();
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(system_size()));
    for (const std::string& node : node_name_list) {
        names.push_back("V(" + node + ")");
    }
    // One label per branch slot, filled from the connections, where slot = index - n.
    std::vector<std::string> branches(static_cast<std::size_t>(branch_count));
    auto fill = [&](int index, const std::string& label) {
        const int slot = index - n;
        // Indices outside the branch range, -1 included, are skipped.
        if (index >= 0 && slot >= 0 && slot < branch_count) {
            branches[static_cast<std::size_t>(slot)] = label;
        }
    };
    for (const DeviceConnection& connection : connections) {
        fill(connection.branch_index, "I(" + connection.name + ")");
        // The transformer's second branch takes its name with an _2 suffix.
        fill(connection.branch_index2, "I(" + connection.name + "_2)");
    }
    for (std::size_t k = 0; k < branches.size(); ++k) {
        // A slot that no connection claims gets a positional name; for example, slot 3 becomes
        // I(branch3).
        if (branches[k].empty()) {
            branches[k] = "I(branch" + std::to_string(k) + ")";
        }
    }
    names.insert(names.end(), branches.begin(), branches.end());
    return names;
}

Circuit::Vector Circuit::initial_state() const {
    const BusyScope busy = busy_scope();  // PWM duty callbacks run here
    refresh_numbering();
    const int n = num_nodes();
    // Starts at zero, so a node that no pass reaches stays at 0 V, and every branch current but an
    // inductor's starts at 0.
    Vector x = Vector::Zero(system_size());
    std::vector<bool> known(static_cast<std::size_t>(n), false);
    auto set_node = [&](int node, double value) {
        if (node >= 0 && node < n) {
            x[node] = value;
            known[static_cast<std::size_t>(node)] = true;
        }
    };
    auto is_known = [&](int node) { return known[static_cast<std::size_t>(node)]; };

    // Pass 1: voltage sources with one grounded terminal fix their other node.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& nodes = connections[i].nodes;
        auto seed = [&](double value) {
            const int p = nodes[0];
            const int m = nodes[1];
            // A source between two ungrounded nodes, or with both terminals grounded, seeds
            // nothing. With the positive terminal grounded, the other node sits at minus the
            // voltage.
            if (p >= 0 && m < 0) {
                set_node(p, value);
            } else if (m >= 0 && p < 0) {
                set_node(m, -value);
            }
        };
        visit_device(devices[i], DeviceTable{
            [&](const VoltageSource& d) { seed(d.voltage()); },
            [&](const PWMVoltageSource& d) { seed(d.voltage_at(0.0)); },
            [&](const SineVoltageSource& d) { seed(d.params().offset); },
            [&](const PulseVoltageSource& d) { seed(d.params().v_initial); },
            nothing_to_do,
        });
    }

    // A copy of the nodes the sources fixed, handed to conserve_capacitor_charges once pass 2 has
    // run.
    const std::vector<bool> fixed = known;
    // Pass 2: capacitors carry their initial voltage across to a node not yet known.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& nodes = connections[i].nodes;
        visit_device(devices[i], DeviceTable{
            [&](const Capacitor& d) {
                const int a = nodes[0];
                const int b = nodes[1];
                // The device's own initial condition, not the history a run left behind.
                const double u = d.initial_voltage;
                // A grounded capacitor sets its node to plus or minus u. A floating one fills the
                // unknown side from the known one; for example, b known at 5 V with u = 2 gives a
                // = 7 V.
                if (a >= 0 && b < 0) {
                    set_node(a, u);
                } else if (a < 0 && b >= 0) {
                    set_node(b, -u);
                } else if (a >= 0 && b >= 0) {
                    if (is_known(b) && !is_known(a)) {
                        set_node(a, x[b] + u);
                    } else if (is_known(a) && !is_known(b)) {
                        set_node(b, x[a] - u);
                    } else if (!is_known(a) && !is_known(b)) {
                        // With neither side known, b is taken as 0 V and a as u; with both known,
                        // nothing changes.
                        set_node(a, u);
                        set_node(b, 0.0);
                    }
                }
            },
            nothing_to_do,
        });
    }

    conserve_capacitor_charges(*this, x, fixed);

    // Pass 3: a closed switch ties its two nodes together. A driven switch stands as its
    // source drives it at time 0 (as pass 1 takes the sources), not as the last run left it.
    const std::vector<std::optional<bool>> driven = driven_switch_states(0.0);
    // driven holds a value only for switches that a driver source targets; any other switch falls
    // back to its own recorded state.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& nodes = connections[i].nodes;
        visit_device(devices[i], DeviceTable{
            [&](const IdealSwitch& d) {
                if (!driven[i].value_or(d.is_closed())) {
                    return;
                }
                const int a = nodes[0];
                const int b = nodes[1];
                // A closed switch to ground sets its node to 0 V. Between two nodes it copies the
                // known voltage to the unknown side, and does nothing when both sides or neither
                // side are known.
                if (a >= 0 && b < 0) {
                    set_node(a, 0.0);
                } else if (a < 0 && b >= 0) {
                    set_node(b, 0.0);
                } else if (a >= 0 && b >= 0) {
                    if (is_known(a) && !is_known(b)) {
                        set_node(b, x[a]);
                    } else if (is_known(b) && !is_known(a)) {
                        set_node(a, x[b]);
                    }
                }
            },
            nothing_to_do,
        });
    }

    // Pass 4: inductors start from their initial current.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const int branch = connections[i].branch_index;
        visit_device(devices[i], DeviceTable{
            [&](const Inductor& d) {
                // Only a branch index inside the state vector is written.
                if (branch >= 0 && branch < system_size()) {
                    x[branch] = d.initial_current;
                }
            },
            nothing_to_do,
        });
    }
    return x;
}

void Circuit::check_node_index(int node) const {
    // An index that names no node would make every later assembly write out of bounds.
    if (node < -1 || node >= num_nodes()) {
        throw std::out_of_range("Node index out of range: " + std::to_string(node));
    }
}

std::size_t Circuit::place_device(DeviceVariant device, std::vector<int> nodes, int branch_currents) {
    // Refused while the circuit is in use, like every builder.
    refuse_change();
    for (int node : nodes) {
        check_node_index(node);
    }
    // Numbered as the branches before it are; a later refresh shifts them all alike.
    const int first_branch = numbered_nodes + branch_count;
    // Both branch indices start at -1 and are set only for a device that owns branch currents: one
    // for the voltage sources and inductors, two for the transformer.
    DeviceConnection connection{device_name(device), std::move(nodes), -1, -1};
    if (branch_currents >= 1) {
        // For example, with 3 nodes numbered and 2 branches already placed, a new inductor takes
        // index 5.
        connection.branch_index = first_branch;
    }
    if (branch_currents >= 2) {
        connection.branch_index2 = first_branch + 1;
    }
    // The device's own copy of the indices is set before the device is moved into the list.
    refresh_branch_index(device, connection);
    devices.push_back(std::move(device));
    connections.push_back(std::move(connection));
    const std::size_t index = devices.size() - 1;
    // register_device reads connections[index], so it runs only after both vectors have grown.
    register_device(index);
    // branch_count grows only after first_branch was taken, so the next device numbers its
    // branches after this one's.
    branch_count += branch_currents;
    ++structure_revision;
    return index;
}

void Circuit::register_device(std::size_t index) {
    if (index >= connections.size()) {
        return;
    }
    const DeviceConnection& connection = connections[index];
    device_index_by_name.emplace(connection.name, index);  // an earlier device keeps its name
    std::vector<int> counted;
    for (int node : connection.nodes) {
        // A device that reaches one node through several terminals counts there once; ground is
        // never counted.
        if (node < 0 || std::find(counted.begin(), counted.end(), node) != counted.end()) {
            continue;
        }
        counted.push_back(node);
        if (node_device_count.size() <= static_cast<std::size_t>(node)) {
            node_device_count.resize(static_cast<std::size_t>(node) + 1, 0);
        }
        ++node_device_count[static_cast<std::size_t>(node)];
    }
    // Keeps switch_overrides indexable by every device index.
    if (switch_overrides.size() < devices.size()) {
        switch_overrides.resize(devices.size());
    }
}

void Circuit::add_resistor(const std::string& name, int n1, int n2, double resistance) {
    require_resistance(resistance);
    Resistor resistor(name, resistance);
    // The resistor remembers its slot in the conductance list, which set_thermal_scale then
    // updates.
    resistor.conductance = conductances.size();
    place_device(std::move(resistor), {n1, n2}, 0);
    // Appended after place_device, so a placement that throws, for example on a bad node index,
    // leaves no conductance entry behind.
    conductances.push_back({n1, n2, 1.0 / resistance});
}

void Circuit::set_thermal_scale(std::size_t device, double scale) {
    if (device >= devices.size()) {
        throw std::out_of_range("Device index out of range: " + std::to_string(device));
    }
    // The scale list grows lazily, padded with 1.0, which means no scaling, for devices that never
    // had a scale set.
    if (thermal_scale.size() < devices.size()) {
        thermal_scale.resize(devices.size(), 1.0);
    }
    thermal_scale[device] = scale;
    const auto* resistor = std::get_if<Resistor>(&devices[device]);
    // Only a resistor has an entry in the conductance list to bring up to date here.
    if (resistor != nullptr && resistor->conductance < conductances.size()) {
        // At scale 1 exactly the conductance it was built with.
        conductances[resistor->conductance].g = 1.0 / (resistor->resistance() * applied_thermal_scale(scale));
    }
}

void Circuit::add_capacitor(const std::string& name, int n1, int n2, double capacitance, double ic) {
    require_finite({{capacitance, "Capacitance"}, {ic, "Initial condition"}});
    place_device(Capacitor(name, capacitance, ic), {n1, n2}, 0);
}

void Circuit::add_snubber_rc(const std::string& name, int n1, int n2, double resistance, double capacitance,
                             double ic) {
    // Everything the two halves check, checked before the first is added.
    check_node_index(n1);
    check_node_index(n2);
    require_resistance(resistance);
    require_finite({{capacitance, "Capacitance"}, {ic, "Initial condition"}});
    // Placed as two devices named with the __R and __C suffixes, and each can be found by that
    // name.
    add_resistor(name + "__R", n1, n2, resistance);
    add_capacitor(name + "__C", n1, n2, capacitance, ic);
}

void Circuit::add_inductor(const std::string& name, int n1, int n2, double inductance, double ic) {
    require_finite({{inductance, "Inductance"}, {ic, "Initial condition"}});
    place_device(Inductor(name, inductance, ic), {n1, n2}, 1);
}

void Circuit::add_voltage_source(const std::string& name, int npos, int nneg, double voltage) {
    require_finite({{voltage, "Voltage"}});
    place_device(VoltageSource(name, voltage), {npos, nneg}, 1);
}

void Circuit::add_current_source(const std::string& name, int npos, int nneg, double current) {
    require_finite({{current, "Current"}});
    place_device(CurrentSource(name, current), {npos, nneg}, 0);
}

void Circuit::add_diode(const std::string& name, int anode, int cathode, double g_on, double g_off) {
    require_finite({{g_on, "g_on"}, {g_off, "g_off"}});
    place_device(IdealDiode(name, g_on, g_off), {anode, cathode}, 0);
}

void Circuit::add_switch(const std::string& name, int n1, int n2, bool closed, double g_on, double g_off) {
    require_finite({{g_on, "g_on"}, {g_off, "g_off"}});
    place_device(IdealSwitch(name, g_on, g_off, closed), {n1, n2}, 0);
}

void Circuit::add_vcswitch(const std::string& name, int ctrl, int t1, int t2, double v_threshold, double g_on,
                           double g_off) {
    require_finite({{v_threshold, "v_threshold"}, {g_on, "g_on"}, {g_off, "g_off"}});
    place_device(VoltageControlledSwitch(name, v_threshold, g_on, g_off), {ctrl, t1, t2}, 0);
}

void Circuit::add_mosfet(const std::string& name, int gate, int drain, int source, const MOSFET::Params& params) {
    require_finite({{params.vth, "vth"}, {params.kp, "kp"}, {params.lambda_, "lambda_"}, {params.g_off, "g_off"}});
    place_device(MOSFET(name, params), {gate, drain, source}, 0);
}

void Circuit::add_igbt(const std::string& name, int gate, int collector, int emitter, const IGBT::Params& params) {
    require_finite(
        {{params.vth, "vth"}, {params.g_on, "g_on"}, {params.g_off, "g_off"}, {params.v_ce_sat, "v_ce_sat"}});
    place_device(IGBT(name, params), {gate, collector, emitter}, 0);
}

void Circuit::add_transformer(const std::string& name, int p1, int p2, int s1, int s2, double turns_ratio) {
    // A zero turns ratio would stamp an infinite term, so it goes through the reciprocal check.
    require_finite_reciprocal(turns_ratio, "Turns ratio must be finite and non-zero");
    // Four terminals and two branch currents, one per winding.
    place_device(Transformer(name, turns_ratio), {p1, p2, s1, s2}, 2);
}

void Circuit::add_pwm_voltage_source(const std::string& name, int npos, int nneg, const PWMParams& params) {
    // The parameter set is checked before the device is built.
    require_valid_source(params);
    place_device(PWMVoltageSource(name, params), {npos, nneg}, 1);
}

void Circuit::add_pwm_voltage_source(const std::string& name, int npos, int nneg, double v_high, double v_low,
                                     double frequency, double duty) {
    // The PWMParams fields not set here keep their defaults.
    PWMParams params;
    params.v_high = v_high;
    params.v_low = v_low;
    params.frequency = frequency;
    params.duty = duty;
    add_pwm_voltage_source(name, npos, nneg, params);
}

void Circuit::add_sine_voltage_source(const std::string& name, int npos, int nneg, const SineParams& params) {
    require_valid_source(params);
    place_device(SineVoltageSource(name, params), {npos, nneg}, 1);
}

void Circuit::add_sine_voltage_source(const std::string& name, int npos, int nneg, double amplitude,
                                      double frequency, double offset) {
    SineParams params;
    params.amplitude = amplitude;
    params.offset = offset;
    params.frequency = frequency;
    add_sine_voltage_source(name, npos, nneg, params);
}

void Circuit::add_pulse_voltage_source(const std::string& name, int npos, int nneg, const PulseParams& params) {
    require_valid_source(params);
    place_device(PulseVoltageSource(name, params), {npos, nneg}, 1);
}

void Circuit::set_timestep(double timestep) {
    // Zero and negative steps are refused along with NaN and infinity.
    if (!std::isfinite(timestep) || !(timestep > 0.0)) {
        throw std::invalid_argument("Timestep must be finite and > 0");
    }
    // Every step of a run sets its length; the devices already hold an unchanged one, unless
    // some were added since.
    if (timestep == dt && timestep_devices == devices.size()) {
        return;
    }
    // Only the capacitors and inductors hold a timestep: a variable step sets a new one at
    // every step, and a large network's other devices need not be visited for it.
    for (const std::size_t d : assembly_bindings().history_devices) {
        set_device_timestep(devices[d], timestep);
    }
    // dt and the device count are recorded only after every history device has taken the step.
    dt = timestep;
    timestep_devices = devices.size();
}

bool Circuit::has_time_varying() const {
    // Only the three waveform source types count here.
    return std::any_of(devices.begin(), devices.end(), [](const DeviceVariant& d) {
        return std::holds_alternative<PWMVoltageSource>(d) || std::holds_alternative<SineVoltageSource>(d) ||
               std::holds_alternative<PulseVoltageSource>(d);
    });
}

bool Circuit::has_nonlinear() const {
    const bool nonlinear_device = std::any_of(devices.begin(), devices.end(), [](const DeviceVariant& d) {
        return std::holds_alternative<IdealDiode>(d) || std::holds_alternative<MOSFET>(d) ||
               std::holds_alternative<IGBT>(d);
    });
    if (nonlinear_device) {
        return true;
    }
    return std::any_of(virtual_component_list.begin(), virtual_component_list.end(), [](const VirtualComponent& c) {
        // Virtual components are matched by their type string.
        return c.type == "triac" || c.type == "thyristor" || c.type == "saturable_inductor";
    });
}

std::size_t Circuit::find_device(const std::string& name) const {
    auto it = device_index_by_name.find(name);
    // A missing name returns devices.size(), which each caller here treats as not found.
    return it == device_index_by_name.end() ? devices.size() : it->second;
}

void Circuit::set_switch_state(const std::string& name, bool closed) {
    // Allowed to the holding thread's callbacks; only other threads are refused while the circuit
    // is held.
    refuse_other_threads();
    if (!set_switch_state_of(find_device(name), closed)) {
        throw std::runtime_error(switch_not_found_message(name));
    }
}

bool Circuit::set_switch_state_of(std::size_t index, bool closed) {
    if (index >= devices.size()) {
        return false;
    }
    DeviceVariant& device = devices[index];
    if (auto* sw = std::get_if<IdealSwitch>(&device)) {
        const bool overridden = index < switch_overrides.size() && switch_overrides[index].active;
        // A change is counted when the state flips, or when an active override is cleared, since
        // that too can change the state in force.
        if (sw->is_closed() != closed || overridden) {
            ++switch_changes;
        }
        sw->set_state(closed);
        if (index < switch_overrides.size()) {
            switch_overrides[index].active = false;
        }
        return true;
    }
    // A gated switch keeps its record, and its forced state goes into an override instead.
    if (is_gated_switch(device)) {
        switch_overrides.resize(devices.size());
        SwitchOverride& override = switch_overrides[index];
        // Setting the same forced state twice counts once.
        if (!override.active || override.state != closed) {
            ++switch_changes;
        }
        override = SwitchOverride{closed, true};
        return true;
    }
    return false;
}

PWMVoltageSource& Circuit::pwm_source(const std::string& name) {
    const std::size_t index = find_device(name);
    PWMVoltageSource* source = index < devices.size() ? std::get_if<PWMVoltageSource>(&devices[index]) : nullptr;
    if (source == nullptr) {
        throw std::runtime_error(pwm_source_not_found_message(name));
    }
    return *source;
}

const PWMVoltageSource& Circuit::pwm_source(const std::string& name) const {
    // Shares the lookup of the non-const overload.
    return const_cast<Circuit*>(this)->pwm_source(name);
}

void Circuit::set_pwm_duty(const std::string& name, double duty) {
    refuse_other_threads();
    pwm_source(name).set_duty(duty);
}

void Circuit::set_pwm_duty_callback(const std::string& name, DutyCallback callback) {
    refuse_other_threads();
    pwm_source(name).set_duty_callback(std::move(callback));
}

void Circuit::clear_pwm_duty_callback(const std::string& name) {
    refuse_other_threads();
    pwm_source(name).clear_duty_callback();
}

bool Circuit::get_pwm_state(const std::string& name) const {
    const BusyScope busy = busy_scope();  // the duty callback runs here
    // Read at the circuit's current time, as the last analysis or set_current_time left it.
    return pwm_source(name).state_at(time);
}

std::vector<std::optional<bool>> Circuit::driven_switch_states(double t) const {
    // One entry per device, left empty unless a driver sets it.
    std::vector<std::optional<bool>> states(devices.size());
    // In the drivers' order, as following them sets the switches: a later one prevails.
    for (const ResolvedDriver& driver : driver_list()) {
        if (driver.target < states.size()) {
            // A source that gives no state at t leaves the entry as an earlier driver set it.
            if (const std::optional<bool> state = driver_switch_state(devices[driver.source], t)) {
                states[driver.target] = state;
            }
        }
    }
    return states;
}

void Circuit::bind_switch_driver(const std::string& source_name, const std::string& target_switch_name) {
    refuse_change();
    // Empty names are refused before anything is stored.
    if (source_name.empty()) {
        throw std::invalid_argument("Driver source name must not be empty");
    }
    if (target_switch_name.empty()) {
        throw std::invalid_argument("Target switch name must not be empty");
    }
    // A rebound source keeps its place in the driver order.
    if (switch_driver_bindings.insert_or_assign(source_name, target_switch_name).second) {
        // insert_or_assign returns true only for a new key, so rebinding a source replaces its
        // target without adding a second entry to the order.
        switch_driver_order.push_back(source_name);
    }
    // The resolved driver list is rebuilt on its next use.
    drivers_resolved = false;
    ++structure_revision;
}

}  // namespace tarvex::v1
