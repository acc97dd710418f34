#include "tarvex/core/event_devices.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/device_visit.hpp"
#include "tarvex/core/messages.hpp"
#include "tarvex/core/mixed_domain_internal.hpp"

namespace tarvex::v1 {

using mixed_domain::first_param;
using mixed_domain::numeric_param;
using mixed_domain::StateKey;
using mixed_domain::VirtualKind;

namespace {

bool beyond_midpoint(double v, double high, double low) {
    const double mid = (high + low) / 2.0;
    return high >= low ? v > mid : v < mid;
}

double on_off(bool on) { return on ? 1.0 : 0.0; }

// The quantities an event device reads in one evaluation.
struct EventEvaluation {
    const VirtualComponent& component;
    const Circuit::Vector& x;
    int system_size;
    double dt;

    double node(std::size_t position) const { return mixed_domain::node_at(component, x, system_size, position); }
    double sensed_voltage() const { return component.nodes.size() >= 2 ? node(0) - node(1) : 0.0; }
};

// Fuse and breaker: the current is estimated from the sensed voltage and the device's
// own on-conductance; neither ever closes again once open.
bool fuse_or_breaker_closed(VirtualKind kind, const EventEvaluation& e, bool closed, Circuit& circuit, StateKey& key,
                            MixedDomainStepResult& result) {
    const VirtualComponent& c = e.component;
    const double current =
        closed ? std::abs(e.sensed_voltage()) * std::max(numeric_param_or(c, "g_on", 1e4), 1e-12) : 0.0;
    if (kind == VirtualKind::CircuitBreaker) {
        const double trip = std::abs(first_param(c, {"trip_current", "rating"}, 1.0));
        const double trip_time = std::max(numeric_param_or(c, "trip_time", 0.0), 0.0);
        double& timer = circuit.control_values[key(c.name, ".trip_timer")];
        timer = current >= trip ? timer + e.dt : 0.0;
        result.channel(key(c.name, ".trip_timer")) = timer;
        const bool trips = trip_time <= 0.0 ? current >= trip : timer >= trip_time;
        return closed && !trips;
    }
    const double rating = numeric_param_or(c, "rating", 1.0);
    const double floor_rating = std::max(rating, 1e-6);
    const double blow_i2t = numeric_param_or(c, "blow_i2t", 0.001 * floor_rating * floor_rating);
    double& energy = circuit.control_values[key(c.name, ".i2t")];
    energy += current * current * e.dt;
    result.channel(key(c.name, ".i2t")) = energy;
    return closed && !(energy >= std::max(blow_i2t, 1e-12));
}

bool relay_closed(const EventEvaluation& e, bool closed, Circuit& circuit, StateKey& key,
                  MixedDomainStepResult& result) {
    const VirtualComponent& c = e.component;
    const double p = std::abs(first_param(c, {"pickup_current", "pickup_voltage"}, 1.0));
    const double q = std::abs(numeric_param_or(c, "dropout_current", 0.8 * p));
    const double v = std::abs(e.sensed_voltage());
    closed = closed ? v >= q : v >= p;
    if (const std::string* target = find_metadata(c, "target_component_no")) {
        circuit.set_switch_state(*target, closed);
    }
    if (const std::string* target = find_metadata(c, "target_component_nc")) {
        circuit.set_switch_state(*target, !closed);
    }
    if (const std::string* target = find_metadata(c, "target_component")) {
        circuit.set_switch_state(*target, closed);
    }
    result.channel(key(c.name, ".state")) = on_off(closed);
    result.channel(key(c.name, ".no_state")) = on_off(closed);
    result.channel(key(c.name, ".nc_state")) = on_off(!closed);
    return closed;
}

// Thyristor and triac: fired by the gate once the estimated current reaches the latch
// current, kept on while it stays at or above the holding current.
bool thyristor_or_triac_closed(VirtualKind kind, const EventEvaluation& e, bool closed, StateKey& key,
                               MixedDomainStepResult& result) {
    const VirtualComponent& c = e.component;
    const bool triac = kind == VirtualKind::Triac;
    const bool three_terminals = c.nodes.size() >= 3;
    const double vak = three_terminals ? e.node(1) - e.node(2) : 0.0;
    const double vk = three_terminals ? e.node(2) : 0.0;
    double gate = c.nodes.empty() ? 0.0 : e.node(0) - vk;
    if (triac) {
        gate = std::abs(gate);
    }
    const double g = std::max(numeric_param_or(c, "g_on", 1e4), 1.0);
    const double holding = std::max(std::abs(numeric_param_or(c, "holding_current", 0.05)), 1e-6);
    const auto latch_param = numeric_param(c, "latch_current");
    const double latch = latch_param ? std::max(holding, std::abs(*latch_param)) : 1.2 * holding;
    const double gate_threshold = std::max(std::abs(numeric_param_or(c, "gate_threshold", 1.0)), 1e-3);
    const double forward = std::max(vak, 0.0) * g;
    const double magnitude = std::abs(vak) * g;
    const bool triggered = gate >= gate_threshold;
    if (closed) {
        closed = triac ? magnitude >= holding : (forward >= holding && vak > 0.0);
    } else if (triggered) {
        closed = triac ? magnitude >= latch : (forward >= latch && vak > 0.0);
    }
    result.channel(key(c.name, ".trigger")) = on_off(triggered);
    result.channel(key(c.name, ".i_est")) = triac ? magnitude : forward;
    return closed;
}

}  // namespace

std::optional<bool> driver_switch_state(const DeviceVariant& device, double t) {
    return visit_device(device, DeviceTable{
        [t](const PWMVoltageSource& d) -> std::optional<bool> {
            return beyond_midpoint(d.voltage_at(t), d.params().v_high, d.params().v_low);
        },
        [t](const PulseVoltageSource& d) -> std::optional<bool> {
            return beyond_midpoint(d.voltage_at(t), d.params().v_pulse, d.params().v_initial);
        },
        [](const auto&) -> std::optional<bool> { return std::nullopt; },
    });
}

namespace {

bool initial_closed(const VirtualComponent& component, VirtualKind kind) {
    if (auto value = numeric_param(component, "initial_closed")) {
        return *value > 0.5;
    }
    return !(kind == VirtualKind::Thyristor || kind == VirtualKind::Relay || kind == VirtualKind::Triac);
}

}  // namespace

bool virtual_switch_initial_closed(const VirtualComponent& component) {
    return initial_closed(component, mixed_domain::virtual_kind(component.type));
}

void Circuit::run_switch_driver_phase(double t) { follow_switch_drivers(t); }

void Circuit::resolve_switch_drivers() {
    resolved_drivers.clear();
    for (const std::string& source : switch_driver_order) {
        const auto binding = switch_driver_bindings.find(source);
        const auto device = device_index_by_name.find(source);
        if (binding == switch_driver_bindings.end() || device == device_index_by_name.end() ||
            device->second >= devices.size()) {
            continue;
        }
        const auto target = device_index_by_name.find(binding->second);
        resolved_drivers.push_back(
            {device->second, target == device_index_by_name.end() ? devices.size() : target->second, binding->second});
    }
    drivers_resolved = true;
    drivers_resolved_devices = devices.size();
    drivers_resolved_bindings = switch_driver_bindings.size();
}

bool Circuit::ideal_switch_holds(std::size_t index, bool closed) const {
    const auto* sw = index < devices.size() ? std::get_if<IdealSwitch>(&devices[index]) : nullptr;
    return sw != nullptr && sw->is_closed() == closed &&
           !(index < switch_overrides.size() && switch_overrides[index].active);
}

bool Circuit::follow_switch_drivers(double t) {
    if (!drivers_resolved || drivers_resolved_devices != devices.size() ||
        drivers_resolved_bindings != switch_driver_bindings.size()) {
        resolve_switch_drivers();
    }
    const std::uint64_t changes_before = switch_changes;
    for (const ResolvedDriver& driver : resolved_drivers) {
        if (auto state = driver_switch_state(devices[driver.source], t)) {
            if (!ideal_switch_holds(driver.target, *state) && !set_switch_state_of(driver.target, *state)) {
                throw std::runtime_error(switch_not_found_message(driver.target_name));
            }
        }
    }
    return switch_changes != changes_before;
}

void Circuit::run_event_phase(const Vector& x, double t, MixedDomainStepResult& result) {
    const int size = system_size();
    StateKey key(state_key_scratch);
    const std::vector<VirtualKind>& kinds = virtual_bindings().kinds;
    for (std::size_t i = 0; i < virtual_component_list.size(); ++i) {
        const VirtualComponent& component = virtual_component_list[i];
        const VirtualKind kind = kinds[i];
        if (!mixed_domain::is_event_device(kind)) {
            continue;
        }
        const std::string& name = component.name;
        auto stored = discrete_states.find(name);
        bool closed = stored != discrete_states.end() ? stored->second : initial_closed(component, kind);
        const double dt_since = mixed_domain::time_since_update(control_last_update_times, name, t).value_or(0.0);
        const EventEvaluation evaluation{component, x, size, dt_since};

        switch (kind) {
            case VirtualKind::Fuse:
            case VirtualKind::CircuitBreaker:
                closed = fuse_or_breaker_closed(kind, evaluation, closed, *this, key, result);
                break;
            case VirtualKind::Relay:
                closed = relay_closed(evaluation, closed, *this, key, result);
                break;
            default:
                closed = thyristor_or_triac_closed(kind, evaluation, closed, key, result);
                break;
        }
        discrete_states[name] = closed;
        control_last_update_times[name] = t;
        // A relay has already driven its contacts and written its channels.
        if (kind == VirtualKind::Relay) {
            continue;
        }
        if (const std::string* target = find_metadata(component, "target_component")) {
            set_switch_state(*target, closed);
        }
        result.channel(key(name, ".state")) = on_off(closed);
    }
}

}  // namespace tarvex::v1
