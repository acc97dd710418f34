#include "tarvex/simulation/runtime/event_topology_module.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1 {
namespace {

// A monitor on ground or beyond the state vector is skipped by every hook.
bool watches_state(const SwitchThresholdEventMonitor& monitor, const Eigen::VectorXd& x) {
    return monitor.control_node >= 0 && monitor.control_node < x.size();
}

bool above_threshold(const SwitchThresholdEventMonitor& monitor, const Eigen::VectorXd& x) {
    return x[monitor.control_node] > monitor.threshold;
}

// The forced state of a device, none when its override is inactive or it has no entry.
std::optional<bool> active_override(const Circuit& circuit, std::uint64_t device_index) {
    if (device_index >= circuit.switch_overrides.size()) {
        return std::nullopt;
    }
    const SwitchOverride& entry = circuit.switch_overrides[static_cast<std::size_t>(device_index)];
    return entry.active ? std::optional<bool>(entry.state) : std::nullopt;
}

}  // namespace

EventTopologyModule::EventTopologyModule(const SimulationOptions& options, Circuit& circuit,
                                         std::vector<ForcedSwitchEventMonitor> forced_monitors,
                                         std::vector<SwitchThresholdEventMonitor> threshold_monitors)
    : options(&options),
      circuit(&circuit),
      forced_monitors(std::move(forced_monitors)),
      threshold_monitors(std::move(threshold_monitors)) {}

void EventTopologyModule::on_run_initialize() {
    forced_edges.resize(forced_monitors.size());
    for (std::size_t k = 0; k < forced_monitors.size(); ++k) {
        ForcedSwitchEventMonitor& monitor = forced_monitors[k];
        monitor.last_state = active_override(*circuit, monitor.device_index);
        forced_edges[k].step_state = monitor.last_state;
        forced_edges[k].seen = false;
    }
}

void EventTopologyModule::initialize_threshold_states(const Eigen::VectorXd& x0) {
    crossing_state.resize(x0.size());
    for (ForcedEdge& edge : forced_edges) {
        edge.before.resize(x0.size());
        edge.after.resize(x0.size());
    }
    for (SwitchThresholdEventMonitor& monitor : threshold_monitors) {
        monitor.last_above = watches_state(monitor, x0) && above_threshold(monitor, x0);
    }
}

bool EventTopologyModule::near_threshold(const Eigen::VectorXd& x) const {
    if (!options->enable_events) {
        return false;
    }
    return std::any_of(threshold_monitors.begin(), threshold_monitors.end(),
                       [&x](const SwitchThresholdEventMonitor& monitor) {
                           return watches_state(monitor, x) &&
                                  std::abs(x[monitor.control_node] - monitor.threshold) <=
                                      0.05 * std::max(1.0, std::abs(monitor.threshold));
                       });
}

ThresholdCrossing EventTopologyModule::earliest_threshold_crossing_time(double t, double dt,
                                                                        const Eigen::VectorXd& x_prev,
                                                                        const Eigen::VectorXd& x,
                                                                        const ThresholdLocator& locate) {
    ThresholdCrossing earliest;
    if (!options->enable_events) {
        return earliest;
    }
    // Against the step's own start: a step that starts after a restart's micro steps has
    // its start on the far side of a crossing those took (a gate's source edge, say).
    for (const SwitchThresholdEventMonitor& monitor : threshold_monitors) {
        if (!watches_state(monitor, x) || above_threshold(monitor, x_prev) == above_threshold(monitor, x)) {
            continue;
        }
        double crossing_time = t + dt;
        crossing_state = x;
        if (locate(monitor, t, t + dt, x_prev, crossing_time, crossing_state) &&
            (!earliest.found || crossing_time < earliest.time)) {
            earliest = {crossing_time, true};
        }
    }
    return earliest;
}

void EventTopologyModule::on_step_accepted(double t, double dt, const Eigen::VectorXd& x_prev,
                                           const Eigen::VectorXd& x, const ThresholdLocator& locate,
                                           const ThresholdRecorder& record, const Eigen::VectorXd* x_start) {
    if (!options->enable_events) {
        return;
    }
    for (SwitchThresholdEventMonitor& monitor : threshold_monitors) {
        if (!watches_state(monitor, x)) {
            continue;
        }
        // A control voltage that crossed within the restart's micro steps jumped across the
        // threshold at the discontinuity itself (a gate driven by a source edge): the switch
        // changed there, between the states on either side of it.
        if (x_start != nullptr && above_threshold(monitor, *x_start) != monitor.last_above) {
            monitor.last_above = !monitor.last_above;
            record(monitor, t, x_prev, *x_start, monitor.last_above);
        }
        const bool above = above_threshold(monitor, x);
        if (above == monitor.last_above) {
            continue;
        }
        const Eigen::VectorXd& from = x_start != nullptr ? *x_start : x_prev;
        double crossing_time = t + dt;
        crossing_state = x;
        if (locate(monitor, t, t + dt, from, crossing_time, crossing_state)) {
            record(monitor, crossing_time, from, crossing_state, above);
        } else {
            record(monitor, t + dt, from, x, above);
        }
        monitor.last_above = above;
    }
    // An override that changed since the last accepted step took effect in this one: the
    // switching happened at its start, from the last state of the old switch state to the
    // first of the new. A turn-on takes the current just after the edge where the run
    // solved it (the step's end has moved on by a step's ripple); a turn-off the voltage
    // at the step's end, which the commutation has reached.
    for (std::size_t k = 0; k < forced_monitors.size() && k < forced_edges.size(); ++k) {
        ForcedEdge& edge = forced_edges[k];
        const std::optional<bool> current = active_override(*circuit, forced_monitors[k].device_index);
        if (current && edge.step_state && *current != *edge.step_state) {
            edge.before = x_prev;
            edge.after = *current && x_start != nullptr ? *x_start : x;
            edge.time = t;
            edge.seen = true;
        }
        edge.step_state = current;
    }
}

void EventTopologyModule::on_sample_emit(const Eigen::VectorXd& x, double t, std::size_t sample_count,
                                         bool skip_forced_events, const ForcedEventRecorder& forced_event) {
    if (sample_count < 2 || !options->enable_events || skip_forced_events) {
        return;
    }
    for (std::size_t k = 0; k < forced_monitors.size(); ++k) {
        ForcedSwitchEventMonitor& monitor = forced_monitors[k];
        ForcedEdge* edge = k < forced_edges.size() ? &forced_edges[k] : nullptr;
        // A switching counts once a step has been solved with it (the drivers switch between
        // steps, after the step that ends on the edge): the override of the last accepted
        // step, not the one the circuit holds for the next.
        const std::optional<bool> current =
            edge != nullptr ? edge->step_state : active_override(*circuit, monitor.device_index);
        // Only a change while the override stays active is an edge: switching the override
        // on or off is not.
        if (monitor.last_state && current && *current != *monitor.last_state) {
            if (edge != nullptr && edge->seen) {
                forced_event(monitor, edge->before, edge->after, edge->time, *current);
            } else {
                forced_event(monitor, x, x, t, *current);
            }
        }
        if (k < forced_edges.size()) {
            forced_edges[k].seen = false;
        }
        monitor.last_state = current;
    }
}

}  // namespace tarvex::v1
