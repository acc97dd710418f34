#include "tarvex/core/virtual_bindings.hpp"

#include <string_view>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/mixed_domain_internal.hpp"

namespace tarvex::v1 {

using mixed_domain::VirtualKind;

namespace {

void name_target(DeviceTarget& target, const VirtualComponent& component, std::string_view key) {
    const std::string* name = find_metadata(component, key);
    target.named = name != nullptr;
    target.name.assign(name != nullptr ? std::string_view(*name) : std::string_view());
    target.device = DeviceTarget::none;
}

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

bool VirtualBindings::current_for(const Circuit& circuit) const {
    return resolved && components == circuit.virtual_component_list.size() &&
           component_storage == circuit.virtual_component_list.data();
}

const ControlBlockBinding* VirtualBindings::pwm_generator(std::size_t i) const {
    return i < kinds.size() && kinds[i] == VirtualKind::PwmGenerator ? &control[i] : nullptr;
}

void VirtualBindings::resolve(const Circuit& circuit) {
    const std::size_t count = circuit.virtual_component_list.size();
    kinds.clear();
    kinds.reserve(count);
    control.resize(count);
    events.resize(count);
    modifiers.resize(count);
    targets.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const VirtualComponent& component = circuit.virtual_component_list[i];
        const VirtualKind kind = mixed_domain::virtual_kind(component.type);
        kinds.push_back(kind);
        bind_control_block(kind, component, control[i]);
        bind_event_device(kind, component, events[i]);
        modifiers[i] = kind == VirtualKind::CoupledInductor || kind == VirtualKind::SaturableInductor
                           ? ModifierBinding::of(component)
                           : ModifierBinding{};
        name_targets(kind, component, targets[i]);
    }
    resolved = true;
    components = count;
    component_storage = circuit.virtual_component_list.data();
    target_devices = DeviceTarget::none;
    forget_state();
    channels.forget();
}

void VirtualBindings::resolve_targets(const Circuit& circuit) {
    if (target_devices == circuit.devices.size()) {
        return;
    }
    for (DeviceTargets& component_targets : targets) {
        for (DeviceTarget& target : component_targets) {
            if (!target.named) {
                continue;
            }
            const auto found = circuit.device_index_by_name.find(target.name);
            target.device = found == circuit.device_index_by_name.end() || found->second >= circuit.devices.size()
                                ? DeviceTarget::none
                                : found->second;
        }
    }
    target_devices = circuit.devices.size();
}

void VirtualBindings::forget_state() {
    state.assign(components, VirtualState{});
    state_maps = StateMapSizes{};
    state_maps.sizes.fill(DeviceTarget::none);
}

StateMapSizes StateMapSizes::of(const Circuit& circuit) {
    return {{circuit.control_values.size(), circuit.control_previous_inputs.size(),
             circuit.control_last_update_times.size(), circuit.discrete_states.size(), circuit.delay_buffers.size(),
             circuit.lookup_points_cache.size(), circuit.array_parameter_cache.size(),
             circuit.transfer_input_history.size(), circuit.transfer_output_history.size()}};
}

}  // namespace tarvex::v1
