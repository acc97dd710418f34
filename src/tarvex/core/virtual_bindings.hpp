#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "tarvex/core/channel_plan.hpp"
#include "tarvex/core/control_blocks.hpp"
#include "tarvex/core/electrical_modifiers.hpp"
#include "tarvex/core/event_devices.hpp"
#include "tarvex/core/virtual_state.hpp"

namespace tarvex::v1 {

class Circuit;

// A device a virtual component names in its metadata: the name as stored, and the device
// index it resolves to for the device list the bindings saw last.
struct DeviceTarget {
    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

    bool named = false;  // the metadata key is present
    std::string name;
    std::size_t device = none;  // none when no device has the name
};

// The devices one component names, by the kind's own keys: "target_component" (a
// saturable inductor's own name without it) first; a relay's "target_component_no" and
// "target_component_nc" next; a coupled inductor's "target_component_1" and "_2".
using DeviceTargets = std::array<DeviceTarget, 3>;

// Sets the switch a component names to closed, as set_switch_state does by name; nothing
// when the component names none, or while a step only observes its channels. Throws
// std::runtime_error "Switch not found: " + name when the name is no switch.
void drive_target(Circuit& circuit, const DeviceTarget& target, bool closed);

// The kind of every virtual component, read from its type text once: when a run starts,
// after the component list changes and on refresh_topology. The stored components stay
// the source, so an edit between runs takes effect; within a step nothing compares strings.
// The devices the components name are resolved to indices when the device list changes.
struct VirtualBindings {
    std::vector<mixed_domain::VirtualKind> kinds;  // one per virtual component, in list order
    std::vector<ControlBlockBinding> control;      // numbers of the control blocks, same order
    std::vector<EventDeviceBinding> events;        // numbers of the event devices, same order
    std::vector<ModifierBinding> modifiers;        // numbers of the electrical modifiers, same order
    std::vector<DeviceTargets> targets;            // same order
    std::vector<VirtualState> state;               // same order
    // The duty each pwm_generator took at its last evaluation, unknown before it (and for
    // other kinds); same order. Kept through forget_state: it is no entry of the state maps.
    std::vector<GeneratorDuty> generator_duties;
    // The pwm_generators that name a target, in list order.
    std::vector<std::size_t> driving_generators;
    // The pwm_generators whose duty follows their input, in list order.
    std::vector<std::size_t> input_generators;
    // Whether any component takes part in these phases: a step passes over a phase that
    // none does (a list of probes only writes their values).
    bool any_control_block = false;
    bool any_event_device = false;
    bool any_scope_or_modifier = false;

    // The component list the bindings were resolved for.
    bool resolved = false;
    std::size_t components = 0;
    const void* component_storage = nullptr;
    // The device count the targets were resolved for.
    std::size_t target_devices = DeviceTarget::none;
    // The state maps as the last step left them.
    StateMapRecord state_maps;
    // The channel writes of the last step.
    ChannelPlan channels;

    bool current_for(const Circuit& circuit) const;
    // The numbers of component i when it was bound as a pwm_generator, else nullptr.
    const ControlBlockBinding* pwm_generator(std::size_t i) const;
    // The duty pwm_generator i took at its last evaluation; unknown before it.
    GeneratorDuty generator_duty(std::size_t i) const {
        return i < generator_duties.size() ? generator_duties[i] : GeneratorDuty{};
    }
    void resolve(const Circuit& circuit);
    // Resolves the targets again when devices were added since the last time.
    void resolve_targets(const Circuit& circuit);
    // Forgets where every state entry lives, so that each is found by name again.
    void forget_state();
};

}  // namespace tarvex::v1
