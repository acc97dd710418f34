/*
 * Turns a circuit's virtual component list into per-component kinds, bindings and named device
 * targets, and records where the circuit's state-map entries live. `resolve` reads every component
 * once and must come before `resolve_targets`, which maps target names to device indices.
 * `current_for` tells whether the bindings still describe the list, by its size and storage
 * address. `StateMapRecord::take` stores each state map's entry addresses and keys in one fixed
 * order. `matches` and `sizes_differ` later compare the circuit against that record.
 */
#include "tarvex/core/virtual_bindings.hpp"

#include <limits>
#include <string_view>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/mixed_domain_internal.hpp"
#include "tarvex/core/same_text.hpp"

namespace tarvex::v1 {

using mixed_domain::VirtualKind;

namespace {

// An absent key leaves named false and name empty. The device is always reset to none, so only
// `resolve_targets` sets it.
void name_target(DeviceTarget& target, const VirtualComponent& component, std::string_view key) {
    const std::string* name = find_metadata(component, key);
    target.named = name != nullptr;
    target.name.assign(name != nullptr ? std::string_view(*name) : std::string_view());
    target.device = DeviceTarget::none;
}

// All three slots are cleared first, so a slot the kind does not use holds nothing left from an
// earlier resolve. A coupled inductor fills slots 1 and 2 and leaves slot 0 unnamed.
void name_targets(VirtualKind kind, const VirtualComponent& component, DeviceTargets& targets) {
    for (DeviceTarget& target : targets) {
        target.named = false;
        target.name.clear();
        target.device = DeviceTarget::none;
    }
    switch (kind) {
        case VirtualKind::Relay:
            name_target(targets[0], component, "target_component");
            name_target(targets[1], component, "target_component_no");
            name_target(targets[2], component, "target_component_nc");
            break;
        case VirtualKind::CoupledInductor:
            name_target(targets[1], component, "target_component_1");
            name_target(targets[2], component, "target_component_2");
            break;
        case VirtualKind::SaturableInductor:
            name_target(targets[0], component, "target_component");
            // A saturable inductor without the key targets the device named as the component
            // itself.
            if (!targets[0].named) {
                targets[0].named = true;
                targets[0].name.assign(component.name);
            }
            break;
        case VirtualKind::PwmGenerator:
        case VirtualKind::Fuse:
        case VirtualKind::Triac:
        case VirtualKind::Thyristor:
        case VirtualKind::CircuitBreaker:
        case VirtualKind::PowerProbe:
        case VirtualKind::CurrentProbe:
            name_target(targets[0], component, "target_component");
            break;
        default:
            break;
    }
}

}  // namespace

// Only the count and data address are compared: a reallocation or resize makes this false, while
// an in-place edit of a component's fields keeps it true.
bool VirtualBindings::current_for(const Circuit& circuit) const {
    return resolved && components == circuit.virtual_component_list.size() &&
           component_storage == circuit.virtual_component_list.data();
}

const ControlBlockBinding* VirtualBindings::pwm_generator(std::size_t i) const {
    // Returns nullptr for an index past the list as well as for any other kind.
    return i < kinds.size() && kinds[i] == VirtualKind::PwmGenerator ? &control[i] : nullptr;
}

void VirtualBindings::resolve(const Circuit& circuit) {
    const std::size_t count = circuit.virtual_component_list.size();
    kinds.clear();
    kinds.reserve(count);
    any_control_block = false;
    any_event_device = false;
    any_scope_or_modifier = false;
    // These vectors are resized and each entry is rebound below. `kinds` is cleared and refilled,
    // and `generator_duties` is reset to unknown.
    control.resize(count);
    generator_duties.assign(count, GeneratorDuty{});
    driving_generators.clear();
    input_generators.clear();
    events.resize(count);
    modifiers.resize(count);
    targets.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const VirtualComponent& component = circuit.virtual_component_list[i];
        const VirtualKind kind = mixed_domain::virtual_kind(component.type);
        kinds.push_back(kind);
        any_control_block = any_control_block || mixed_domain::is_control_block(kind);
        any_event_device = any_event_device || mixed_domain::is_event_device(kind);
        any_scope_or_modifier = any_scope_or_modifier || kind == VirtualKind::ElectricalScope ||
                                kind == VirtualKind::ThermalScope || kind == VirtualKind::CoupledInductor ||
                                kind == VirtualKind::SaturableInductor;
        bind_control_block(kind, component, control[i]);
        bind_event_device(kind, component, events[i]);
        modifiers[i] = kind == VirtualKind::CoupledInductor || kind == VirtualKind::SaturableInductor
                           ? ModifierBinding::of(component)
                           : ModifierBinding{};
        name_targets(kind, component, targets[i]);
        if (kind == VirtualKind::PwmGenerator && targets[i][0].named) {
            driving_generators.push_back(i);
        }
        if (kind == VirtualKind::PwmGenerator && follows_input(control[i])) {
            input_generators.push_back(i);
        }
    }
    resolved = true;
    components = count;
    component_storage = circuit.virtual_component_list.data();
    // `none` never equals a device count, so the next `resolve_targets` always runs.
    target_devices = DeviceTarget::none;
    // `forget_state` sizes the state from `components`, so it has to follow the assignment above.
    forget_state();
    channels.forget();
}

void VirtualBindings::resolve_targets(const Circuit& circuit) {
    // Only the device count is compared, so a renamed device at an unchanged count keeps its old
    // index.
    if (target_devices == circuit.devices.size()) {
        return;
    }
    for (DeviceTargets& component_targets : targets) {
        for (DeviceTarget& target : component_targets) {
            if (!target.named) {
                continue;
            }
            const auto found = circuit.device_index_by_name.find(target.name);
            // A name missing from the index map, or mapping past the device list, resolves to
            // none.
            target.device = found == circuit.device_index_by_name.end() || found->second >= circuit.devices.size()
                                ? DeviceTarget::none
                                : found->second;
        }
    }
    target_devices = circuit.devices.size();
}

// One default state per component, so every entry is looked up by name again.
void VirtualBindings::forget_state() { state.assign(components, VirtualState{}); }

namespace {

// Calls f on each state map of the circuit, in one fixed order.
template <typename F>
void for_each_state_map(const Circuit& circuit, F&& f) {
    // This order fixes each map's slot k in `maps`. `take`, `matches` and `sizes_differ` all rely
    // on it.
    f(circuit.control_values);
    f(circuit.control_previous_inputs);
    f(circuit.control_last_update_times);
    f(circuit.discrete_states);
    f(circuit.delay_buffers);
    f(circuit.lookup_points_cache);
    f(circuit.array_parameter_cache);
    f(circuit.transfer_input_history);
    f(circuit.transfer_output_history);
}

}  // namespace

// False before any `take`. Each map must hold the same number of entries, and every entry at its
// position in iteration order must have the recorded address and key. A reordering, a replaced
// entry or a different key fails the check.
bool StateMapRecord::matches(const Circuit& circuit) const {
    if (!taken) {
        return false;
    }
    bool same = true;
    std::size_t k = 0;
    for_each_state_map(circuit, [&](const auto& map) {
        const Entries& entries = maps[k++];
        // Once a map differs, the remaining maps are skipped, but k still advances with every
        // call.
        if (!same || map.size() != entries.places.size()) {
            same = false;
            return;
        }
        std::size_t i = 0;
        for (const auto& [key, value] : map) {
            if (entries.places[i] != &value || !same_text(entries.keys[i], key)) {
                same = false;
                return;
            }
            ++i;
        }
    });
    return same;
}

bool StateMapRecord::sizes_differ(const Circuit& circuit) const {
    // True before any `take`. Once differ is true, the `||` skips the remaining comparisons and
    // their k steps, and the result stays true.
    bool differ = !taken;
    std::size_t k = 0;
    for_each_state_map(circuit, [&](const auto& map) { differ = differ || map.size() != maps[k++].places.size(); });
    return differ;
}

void StateMapRecord::take(const Circuit& circuit) {
    std::size_t k = 0;
    for_each_state_map(circuit, [&](const auto& map) {
        Entries& entries = maps[k++];
        entries.places.clear();
        // The key strings are resized and assigned in place, reusing the storage they already have
        // where their capacity allows. The addresses are cleared and pushed anew.
        entries.keys.resize(map.size());
        std::size_t i = 0;
        for (const auto& [key, value] : map) {
            entries.places.push_back(&value);
            entries.keys[i++].assign(key);
        }
    });
    taken = true;
}

}  // namespace tarvex::v1
