#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "tarvex/core/device_stamps.hpp"
#include "tarvex/core/device_visit.hpp"
#include "tarvex/simulation/integration/root_finder.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace tarvex::v1 {

namespace {

constexpr int max_bisection_probes = 12;

struct SwitchConductances {
    double g_on = 1000.0;  // S
    double g_off = 1e-9;   // S
};

// The conductances that turn a switch voltage into the current reported at an event.
SwitchConductances switch_conductances(const DeviceVariant& device) {
    return visit_device(device, DeviceTable{
        [](const VoltageControlledSwitch& s) { return SwitchConductances{s.g_on, s.g_off}; },
        [](const MOSFET& m) {
            return SwitchConductances{std::max(m.params().kp, 1e-6), std::max(m.params().g_off, 1e-18)};
        },
        [](const IGBT& q) {
            return SwitchConductances{std::max(q.params().g_on, 1e-6), std::max(q.params().g_off, 1e-18)};
        },
        [](const auto&) { return SwitchConductances{}; },
    });
}

double node_voltage(const Eigen::VectorXd& x, int node) { return node < 0 ? 0.0 : x[node]; }

bool same_strict_sign(double a, double b) { return (a > 0.0 && b > 0.0) || (a < 0.0 && b < 0.0); }

}  // namespace

void Simulator::check_monitor(const SwitchMonitor& monitor) const {
    for (const int node : {monitor.control_node, monitor.t1_node, monitor.t2_node}) {
        if (node >= circuit.num_nodes()) {
            throw std::invalid_argument("Switch monitor " + monitor.name + " refers to node " + std::to_string(node) +
                                        " but the circuit has " + std::to_string(circuit.num_nodes()) + " nodes");
        }
    }
}

bool Simulator::find_switch_event_time(const SwitchMonitor& monitor, double t0, double t1,
                                       const Eigen::VectorXd& x0, double& event_time,
                                       Eigen::VectorXd& event_state) {
    check_state(x0);
    check_monitor(monitor);
    if (t1 <= t0) {
        return false;
    }
    // The states of all probes keep the size of x0 only while the circuit keeps its own.
    const BusyScope busy = circuit.busy_scope();
    // The probes are steps of their own; the step being located is accepted afterwards with
    // its own time, step and companions.
    const Stepper::ProbeScope probes(stepper);
    const auto distance = [&monitor](const Eigen::VectorXd& x) {
        return node_voltage(x, monitor.control_node) - monitor.threshold;
    };

    NewtonResult whole = solve_step(t1, t1 - t0, x0);
    if (!whole.success()) {
        return false;
    }
    Eigen::VectorXd x_right = std::move(whole.solution);
    const double g_start = distance(x0);
    if (g_start == 0.0) {
        event_time = t0;
        event_state = x0;
        return true;
    }
    // Each probe is a step from t0 and x0, the state whose histories the circuit holds: a
    // step from a later point of the bracket would start from a state its histories do not
    // hold. A failed probe ends the search: moving the right end there would pair it with a
    // state of another instant, and the current right end is the last time and state known
    // to belong together.
    const RootBracket bracket = narrow_root_bracket(
        {t0, t1}, options.dt_min, max_bisection_probes, false, g_start, [&](double tm) {
            NewtonResult middle = solve_step(tm, tm - t0, x0);
            if (!middle.success()) {
                return RootProbe{false, false, 0.0};
            }
            const double g_middle = distance(middle.solution);
            if (same_strict_sign(g_middle, g_start)) {
                return RootProbe{true, false, g_middle};
            }
            x_right = std::move(middle.solution);
            return RootProbe{true, true, g_middle};
        });
    event_time = bracket.after;
    event_state = std::move(x_right);
    return true;
}

void Simulator::record_switch_event(const SwitchMonitor& monitor, double time, const Eigen::VectorXd& x, bool on,
                                    SimulationResult& result, EventCallback callback) {
    check_state(x);
    check_monitor(monitor);
    const double vsw = node_voltage(x, monitor.t1_node) - node_voltage(x, monitor.t2_node);
    SwitchConductances conductances;
    if (const auto it = device_index.find(monitor.name);
        it != device_index.end() && it->second < circuit.devices.size()) {
        conductances = switch_conductances(circuit.devices[it->second]);
    }
    const double isw = vsw * (on ? conductances.g_on : conductances.g_off);
    report_switch_event(monitor, time, on, vsw, isw, result, callback);
}

void Simulator::record_switch_event(const SwitchMonitor& monitor, double time, const Eigen::VectorXd& x_before,
                                    const Eigen::VectorXd& x_after, bool on, SimulationResult& result,
                                    EventCallback callback) {
    check_state(x_before);
    check_state(x_after);
    check_monitor(monitor);
    // The edge's voltage is the one the switch blocks while off, its current the one it
    // carries while on: on one side of the edge each, never the on-state drop or the leakage.
    const Eigen::VectorXd& off_side = on ? x_before : x_after;
    const Eigen::VectorXd& on_side = on ? x_after : x_before;
    const double voltage = node_voltage(off_side, monitor.t1_node) - node_voltage(off_side, monitor.t2_node);
    const double current = on_state_current(monitor, on_side);
    report_switch_event(monitor, time, on, voltage, current, result, callback);
}

void Simulator::report_switch_event(const SwitchMonitor& monitor, double time, bool on, double voltage,
                                    double current, SimulationResult& result, const EventCallback& callback) {
    result.events.push_back({time, on ? SimulationEventType::SwitchOn : SimulationEventType::SwitchOff, monitor.name,
                             monitor.name + (on ? " on" : " off"), voltage, current});
    if (callback) {
        callback(SwitchEvent{monitor.name, time, on, voltage, current});
    }

    double energy = 0.0;
    if (lookup_switching_energy(monitor.name, on, voltage, current, energy) && energy > 0.0 && services.loss) {
        services.loss->add_switching_energy(monitor.name, on, energy);
    }
}

// The device's own conductance rule, as its stamp applies it at x (a forced switch forced on,
// at its electrothermal scale); a device of another kind, or a name the circuit does not
// know, counts with the default on conductance.
double Simulator::on_state_current(const SwitchMonitor& monitor, const Eigen::VectorXd& x) const {
    const double v = node_voltage(x, monitor.t1_node) - node_voltage(x, monitor.t2_node);
    const auto it = device_index.find(monitor.name);
    if (it == device_index.end() || it->second >= circuit.devices.size() ||
        it->second >= circuit.connections.size()) {
        return v * SwitchConductances{}.g_on;
    }
    const std::size_t index = it->second;
    const std::vector<int>& nodes = circuit.connections[index].nodes;
    const auto terminal = [&](std::size_t k) { return k < nodes.size() ? node_voltage(x, nodes[k]) : 0.0; };
    SwitchOverride forced = stamps::forced_state(circuit, index);
    forced.state = true;
    const double scale = stamps::conductance_scale(circuit, index);
    return visit_device(circuit.devices[index], DeviceTable{
        [&](const IdealSwitch& s) { return v * s.g_on; },
        [&](const VoltageControlledSwitch& s) {
            return v * stamps::vcswitch_conductance(s, forced, terminal(0));
        },
        [&](const MOSFET& m) {
            return stamps::mosfet_current(m.params(), scale, forced, terminal(0), terminal(1), terminal(2)).id;
        },
        [&](const IGBT& q) {
            return v * stamps::igbt_conductance(q.params(), scale, forced, terminal(0), terminal(1), terminal(2));
        },
        [&](const auto&) { return v * SwitchConductances{}.g_on; },
    });
}

bool Simulator::lookup_switching_energy(const std::string& device_name, bool turn_on, double voltage,
                                        double current, double& energy) const {
    if (const auto surface = options.switching_energy_surfaces.find(device_name);
        surface != options.switching_energy_surfaces.end()) {
        double temperature = options.thermal.ambient;
        if (const auto index = device_index.find(device_name); index != device_index.end() && services.thermal) {
            temperature = services.thermal->device_temperature(index->second);
        }
        const SwitchingEnergySurface3D& s = surface->second;
        energy = s.extrapolate_table(turn_on ? s.eon_table : s.eoff_table, std::abs(current), std::abs(voltage),
                                     temperature);
        return true;
    }
    if (const auto flat = options.switching_energy.find(device_name); flat != options.switching_energy.end()) {
        energy = turn_on ? flat->second.eon : flat->second.eoff;
        return true;
    }
    return false;
}

double Simulator::resolve_switching_event_energy(const std::string& device_name, bool turn_on, double voltage,
                                                 double current) const {
    double energy = 0.0;
    if (!lookup_switching_energy(device_name, turn_on, voltage, current, energy)) {
        return 0.0;
    }
    // A NaN energy books nothing, like a negative one.
    return energy > 0.0 ? energy : 0.0;
}

void Simulator::accumulate_switching_loss(const std::string& device_name, bool turn_on, double energy) {
    if (services.loss) {
        services.loss->add_switching_energy(device_name, turn_on, energy);
    }
}

void Simulator::accumulate_reverse_recovery_loss(const std::string& device_name, double energy) {
    if (services.loss) {
        services.loss->add_reverse_recovery_energy(device_name, energy);
    }
}

}  // namespace tarvex::v1
