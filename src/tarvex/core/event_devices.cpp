/*
 * Evaluates the event devices (fuse, breaker, relay, thyristor, triac) at a time point and sets
 * the switches that driver sources and generators command. run_event_phase reads each event
 * device's held state from discrete_states, else its bound initial state, and the time since its
 * last update, applies the rule of its kind, then stores the new state and time, drives its target
 * switches and writes its state channels. follow_switch_drivers rebuilds the driver list when the
 * device or binding counts change, sets each target from its PWM or pulse source's level, then
 * from the generators, and reports whether any switch changed. While circuit.observing_channels is
 * set, drive_target touches no switch, so that evaluation only writes channels.
 */
#include "tarvex/core/event_devices.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/device_visit.hpp"
#include "tarvex/core/messages.hpp"
#include "tarvex/core/mixed_domain_internal.hpp"
#include "tarvex/core/pwm_timing.hpp"

namespace tarvex::v1 {

using mixed_domain::first_param;
using mixed_domain::numeric_param;
using mixed_domain::StateKey;
using mixed_domain::VirtualKind;

namespace {

// Example: high 5, low 0, midpoint 2.5; on only above 2.5. With high below low the sense flips and
// the output must lie below the midpoint; exactly at the midpoint is off either way.
bool beyond_midpoint(double v, double high, double low) {
    const double mid = (high + low) / 2.0;
    return high >= low ? v > mid : v < mid;
}

double on_off(bool on) { return on ? 1.0 : 0.0; }

// The quantities an event device reads in one evaluation.
struct EventEvaluation {
    Circuit& circuit;
    const VirtualComponent& component;
    const EventDeviceBinding& p;
    const DeviceTargets& targets;
    VirtualState& s;
    ChannelPlan& channels;
    std::size_t index;  // the device's position in the component list
    const Circuit::Vector& x;
    int system_size;
    double dt;
    StateKey& key;
    bool held;      // the state the device held before this evaluation
    bool observed;  // a state only observed, between two samples (observe_mixed_domain_step_into)

    const std::string& name() const { return component.name; }
    double node(std::size_t position) const { return mixed_domain::node_at(component, x, system_size, position); }
    double sensed_voltage() const { return component.nodes.size() >= 2 ? node(0) - node(1) : 0.0; }
    // The first call looks the value up under the device's name and suffix and keeps its address
    // in slot, so later calls skip the lookup.
    double& value(double*& slot, std::string_view suffix) {
        if (slot == nullptr) {
            slot = &circuit.control_values[key(name(), suffix)];
        }
        return *slot;
    }
    void channel(ChannelSuffix suffix, double value) { channels.write(index, suffix, value); }
    // The state the device's switches stand in until its next evaluation, which its state
    // channels report: a state only observed (between two samples) is none of its own
    // samples, and the device acts on none, so it keeps the state it held.
    bool in_force(bool closed) const { return observed ? held : closed; }
    // Sets a named target's switch; "Switch not found" when the name is no switch.
    void drive(const DeviceTarget& target, bool closed) const { drive_target(circuit, target, closed); }
};

// Fuse and breaker: the current is estimated from the sensed voltage and the device's
// own on-conductance; neither ever closes again once open.
bool fuse_or_breaker_closed(VirtualKind kind, EventEvaluation& e, bool closed) {
    // An open device carries no current, so the breaker's timer resets and the fuse's energy stops
    // growing.
    const double current = closed ? std::abs(e.sensed_voltage()) * e.p.g_on : 0.0;
    if (kind == VirtualKind::CircuitBreaker) {
        const double trip = e.p.trip;
        double& timer = e.value(e.s.trip_timer, ".trip_timer");
        // The timer adds dt for each evaluation at or above the trip current and returns to zero
        // on any evaluation below it. With trip_time 1e-3 and dt 1e-4 it trips after about ten
        // consecutive over-current evaluations; with trip_time 0 it trips as soon as the current
        // reaches trip.
        timer = current >= trip ? timer + e.dt : 0.0;
        e.channel(ChannelSuffix::TripTimer, timer);
        const bool trips = e.p.trip_time <= 0.0 ? current >= trip : timer >= e.p.trip_time;
        return closed && !trips;
    }
    double& energy = e.value(e.s.i2t, ".i2t");
    // Example: g_on 1e4 and a sensed 1e-4 V give 1 A; over dt 1e-3 the energy grows by 1e-3, the
    // default blow_i2t for rating 1, so the fuse blows at that evaluation.
    energy += current * current * e.dt;
    e.channel(ChannelSuffix::I2t, energy);
    return closed && !(energy >= e.p.blow_i2t);
}

bool relay_closed(EventEvaluation& e, bool closed) {
    const double v = std::abs(e.sensed_voltage());
    // Hysteresis: a closed relay stays closed down to dropout, while an open one needs pickup to
    // close (defaults 1 and 0.8 of the sensed voltage).
    closed = closed ? v >= e.p.dropout : v >= e.p.pickup;
    // The normally-open contact follows the coil, the normally-closed one takes the opposite
    // state, and the main target follows the coil last.
    e.drive(e.targets[1], closed);   // "target_component_no"
    e.drive(e.targets[2], !closed);  // "target_component_nc"
    e.drive(e.targets[0], closed);
    const bool reported = e.in_force(closed);
    e.channel(ChannelSuffix::State, on_off(reported));
    e.channel(ChannelSuffix::NoState, on_off(reported));
    e.channel(ChannelSuffix::NcState, on_off(!reported));
    return closed;
}

// Thyristor and triac: fired by the gate once the estimated current reaches the latch
// current, kept on while it stays at or above the holding current.
bool thyristor_or_triac_closed(VirtualKind kind, EventEvaluation& e, bool closed) {
    const VirtualComponent& c = e.component;
    const bool triac = kind == VirtualKind::Triac;
    const bool three_terminals = c.nodes.size() >= 3;
    // With fewer than three nodes vak is 0, so a thyristor never passes the vak > 0 test and a
    // triac never reaches the floored holding current: the device can neither fire nor stay on.
    const double vak = three_terminals ? e.node(1) - e.node(2) : 0.0;
    const double vk = three_terminals ? e.node(2) : 0.0;
    double gate = c.nodes.empty() ? 0.0 : e.node(0) - vk;
    if (triac) {
        gate = std::abs(gate);
    }
    const double g = e.p.g_on;
    const double holding = e.p.holding;
    const double latch = e.p.latch;
    const double forward = std::max(vak, 0.0) * g;
    const double magnitude = std::abs(vak) * g;
    const bool triggered = gate >= e.p.gate_threshold;
    if (closed) {
        // Example: g_on 1e4, holding 0.05: on while vak >= 5e-6 V; firing needs the gate at its
        // threshold and the default latch 0.06, that is 6e-6 V. A triac uses |vak| and |gate|, so
        // either polarity works.
        closed = triac ? magnitude >= holding : (forward >= holding && vak > 0.0);
    } else if (triggered) {
        closed = triac ? magnitude >= latch : (forward >= latch && vak > 0.0);
    }
    e.channel(ChannelSuffix::Trigger, on_off(triggered));
    e.channel(ChannelSuffix::CurrentEstimate, triac ? magnitude : forward);
    return closed;
}

}  // namespace

// On for a PWM or pulse source beyond its midpoint, off on the other side, and nullopt for every
// other device.
std::optional<bool> driver_switch_state(const DeviceVariant& device, double t) {
    const auto pwm_state = [t](const PWMVoltageSource& d) -> std::optional<bool> {
        return beyond_midpoint(d.voltage_at(t), d.params().v_high, d.params().v_low);
    };
    // PWM sources drive most switches, and every time point asks them more than once: they
    // skip the dispatch table.
    if (const auto* pwm = std::get_if<PWMVoltageSource>(&device)) {
        return pwm_state(*pwm);
    }
    return visit_device(device, DeviceTable{
        pwm_state,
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
    // Without the parameter, fuses and breakers start closed, and relays, thyristors and triacs
    // start open.
    return !(kind == VirtualKind::Thyristor || kind == VirtualKind::Relay || kind == VirtualKind::Triac);
}

}  // namespace

bool virtual_switch_initial_closed(const VirtualComponent& component) {
    return initial_closed(component, mixed_domain::virtual_kind(component.type));
}

void drive_target(Circuit& circuit, const DeviceTarget& target, bool closed) {
    if (circuit.observing_channels) {
        return;
    }
    // An unnamed target is skipped; a named one that set_switch_state_of rejects raises "Switch
    // not found".
    if (target.named && !circuit.set_switch_state_of(target.device, closed)) {
        throw std::runtime_error(switch_not_found_message(target.name));
    }
}

void bind_event_device(VirtualKind kind, const VirtualComponent& c, EventDeviceBinding& p) {
    // Resets to the defaults first, so non-event kinds and unlisted parameters keep the struct's
    // defaults.
    p = EventDeviceBinding{};
    if (!mixed_domain::is_event_device(kind)) {
        return;
    }
    p.initial_closed = initial_closed(c, kind);
    switch (kind) {
        case VirtualKind::CircuitBreaker:
            p.g_on = std::max(numeric_param_or(c, "g_on", 1e4), 1e-12);
            p.trip = std::abs(first_param(c, {"trip_current", "rating"}, 1.0));
            p.trip_time = std::max(numeric_param_or(c, "trip_time", 0.0), 0.0);
            break;
        case VirtualKind::Fuse: {
            p.g_on = std::max(numeric_param_or(c, "g_on", 1e4), 1e-12);
            const double rating = numeric_param_or(c, "rating", 1.0);
            const double floor_rating = std::max(rating, 1e-6);
            // Default blow_i2t is 0.001·rating² with rating floored at 1e-6: rating 2 gives 4e-3.
            p.blow_i2t = std::max(numeric_param_or(c, "blow_i2t", 0.001 * floor_rating * floor_rating), 1e-12);
            break;
        }
        case VirtualKind::Relay:
            p.pickup = std::abs(first_param(c, {"pickup_current", "pickup_voltage"}, 1.0));
            p.dropout = std::abs(numeric_param_or(c, "dropout_current", 0.8 * p.pickup));
            break;
        case VirtualKind::Thyristor:
        case VirtualKind::Triac: {
            // Here g_on is floored at 1, not 1e-12 as for fuses and breakers.
            p.g_on = std::max(numeric_param_or(c, "g_on", 1e4), 1.0);
            p.holding = std::max(std::abs(numeric_param_or(c, "holding_current", 0.05)), 1e-6);
            const auto latch = numeric_param(c, "latch_current");
            // The latch current is never below holding; its default is 1.2·holding, so firing
            // needs more current than staying on.
            p.latch = latch ? std::max(p.holding, std::abs(*latch)) : 1.2 * p.holding;
            p.gate_threshold = std::max(std::abs(numeric_param_or(c, "gate_threshold", 1.0)), 1e-3);
            break;
        }
        default:
            break;
    }
}

void Circuit::run_switch_driver_phase(double t) { follow_switch_drivers(t); }

// Keeps switch_driver_order; a source with no binding or device is skipped, and an unknown target
// gets the index devices.size(), which ideal_switch_holds never counts as holding.
std::vector<Circuit::ResolvedDriver> Circuit::driver_list() const {
    std::vector<ResolvedDriver> drivers;
    for (const std::string& source : switch_driver_order) {
        const auto binding = switch_driver_bindings.find(source);
        const auto device = device_index_by_name.find(source);
        if (binding == switch_driver_bindings.end() || device == device_index_by_name.end() ||
            device->second >= devices.size()) {
            continue;
        }
        const auto target = device_index_by_name.find(binding->second);
        ResolvedDriver& driver = drivers.emplace_back();
        driver.source = device->second;
        driver.target = target == device_index_by_name.end() ? devices.size() : target->second;
        driver.target_name = binding->second;
    }
    return drivers;
}

void Circuit::resolve_switch_drivers() {
    resolved_drivers = driver_list();
    drivers_resolved = true;
    drivers_resolved_devices = devices.size();
    drivers_resolved_bindings = switch_driver_bindings.size();
}

// True only for an IdealSwitch already in that state with no active override, so an overridden
// switch and any other index always go through set_switch_state_of.
bool Circuit::ideal_switch_holds(std::size_t index, bool closed) const {
    const auto* sw = index < devices.size() ? std::get_if<IdealSwitch>(&devices[index]) : nullptr;
    return sw != nullptr && sw->is_closed() == closed &&
           !(index < switch_overrides.size() && switch_overrides[index].active);
}

bool Circuit::follow_switch_drivers(double t) {
    // The cached list is rebuilt whenever the device or binding count differs from when it was
    // resolved.
    if (!drivers_resolved || drivers_resolved_devices != devices.size() ||
        drivers_resolved_bindings != switch_driver_bindings.size()) {
        resolve_switch_drivers();
    }
    const std::uint64_t changes_before = switch_changes;
    for (ResolvedDriver& driver : resolved_drivers) {
        // A PWM source keeps the level it gave last and where it holds: asked again at the
        // time its stamps were just evaluated at, it only compares.
        if (auto state = driver_switch_state(devices[driver.source], t)) {
            if (!ideal_switch_holds(driver.target, *state) && !set_switch_state_of(driver.target, *state)) {
                throw std::runtime_error(switch_not_found_message(driver.target_name));
            }
        }
    }
    follow_generator_targets(t);
    // True when switch_changes moved during the call, the generators' targets included.
    return switch_changes != changes_before;
}

void Circuit::follow_generator_targets(double t) {
    // Only once a step has bound the components and evaluated the generators: until then
    // no duty is in effect.
    VirtualBindings& bound = virtual_bound;
    if (bound.driving_generators.empty() || !bound.current_for(*this)) {
        return;
    }
    bound.resolve_targets(*this);
    for (const std::size_t i : bound.driving_generators) {
        const GeneratorDuty& duty = bound.generator_duties[i];
        // A generator whose duty is not known commands nothing.
        if (!duty.known()) {
            continue;
        }
        const bool on = generator_rule(i).on_at(t);
        const DeviceTarget& target = bound.targets[i][0];
        if (!ideal_switch_holds(target.device, on)) {
            drive_target(*this, target, on);
        }
    }
}

void Circuit::run_event_phase(const Vector& x, double t) {
    const int size = system_size();
    StateKey key(state_key_scratch);
    VirtualBindings& bound = virtual_bound;
    for (std::size_t i = 0; i < virtual_component_list.size(); ++i) {
        const VirtualComponent& component = virtual_component_list[i];
        const VirtualKind kind = bound.kinds[i];
        if (!mixed_domain::is_event_device(kind)) {
            continue;
        }
        const std::string& name = component.name;
        VirtualState& s = bound.state[i];
        const bool* stored = mixed_domain::existing_entry(s.discrete, discrete_states, name);
        bool closed = stored != nullptr ? *stored : bound.events[i].initial_closed;
        const double* last_update = mixed_domain::existing_entry(s.last_update, control_last_update_times, name);
        // The first evaluation has no previous time, so dt is 0 and neither the timer nor the
        // energy grows.
        const double dt_since = mixed_domain::time_since(last_update, t).value_or(0.0);
        EventEvaluation evaluation{*this, component, bound.events[i], bound.targets[i], s, bound.channels, i, x,
                                   size, dt_since, key, closed, observing_channels};

        switch (kind) {
            case VirtualKind::Fuse:
            case VirtualKind::CircuitBreaker:
                closed = fuse_or_breaker_closed(kind, evaluation, closed);
                break;
            case VirtualKind::Relay:
                closed = relay_closed(evaluation, closed);
                break;
            default:
                closed = thyristor_or_triac_closed(kind, evaluation, closed);
                break;
        }
        mixed_domain::bound_entry(s.discrete, discrete_states, name) = closed;
        // Storing t makes the next evaluation's dt count from this one.
        mixed_domain::bound_entry(s.last_update, control_last_update_times, name) = t;
        // A relay has already driven its contacts and written its channels.
        if (kind == VirtualKind::Relay) {
            continue;
        }
        // Fuse, breaker, thyristor and triac drive only their first target and report only State,
        // which an observed evaluation gives as the held state.
        evaluation.drive(bound.targets[i][0], closed);
        evaluation.channel(ChannelSuffix::State, on_off(evaluation.in_force(closed)));
    }
}

}  // namespace tarvex::v1
