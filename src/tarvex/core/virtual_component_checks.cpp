#include "tarvex/core/virtual_component_checks.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "tarvex/core/block_parameter_checks.hpp"
#include "tarvex/core/channel_names.hpp"
#include "tarvex/core/circuit.hpp"
#include "tarvex/core/device_roles.hpp"
#include "tarvex/core/mixed_domain_internal.hpp"

namespace tarvex::v1 {

using mixed_domain::VirtualKind;

namespace {

struct Faults {
    std::vector<std::string> list;
    std::size_t limit;

    bool full() const { return list.size() >= limit; }
    void add(std::string message) {
        if (!full()) {
            list.push_back(std::move(message));
        }
    }
};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

const DeviceVariant* device_named(const Circuit& circuit, const std::string& name) {
    const auto found = circuit.device_index_by_name.find(name);
    return found != circuit.device_index_by_name.end() && found->second < circuit.devices.size()
               ? &circuit.devices[found->second]
               : nullptr;
}

// The switch a target names, as the device index that set_switch_state would find.
std::optional<std::size_t> switch_named(const Circuit& circuit, const std::string& name) {
    const auto found = circuit.device_index_by_name.find(name);
    if (found == circuit.device_index_by_name.end() || found->second >= circuit.devices.size() ||
        !is_switch(circuit.devices[found->second])) {
        return std::nullopt;
    }
    return found->second;
}

// A type the scheduler does not know would be kept and never evaluated: a block that does
// nothing. Types are written exactly; one that differs from a known type only in case or
// punctuation is named with the spelling to write.
std::string unknown_type(const VirtualComponent& component) {
    std::string message = "Unsupported component type '" + component.type + "' of " + quoted(component.name);
    if (const std::optional<std::string_view> meant = mixed_domain::loosely_written_type(component.type)) {
        message.append(": write '").append(*meant).append("'");
    }
    return message;
}

void check_numbers(const Circuit& circuit, Faults& faults) {
    for (const VirtualComponent& component : circuit.virtual_component_list) {
        if (mixed_domain::virtual_kind(component.type) == VirtualKind::Unknown) {
            faults.add(unknown_type(component));
        } else if (auto invalid =
                       invalid_block_parameters(component.type, component.numeric_params, component.metadata)) {
            faults.add(*invalid + component.name);
        }
    }
}

// A node index is ground or an unknown of the circuit (a branch current may be read by its
// index); a probe reads two nodes, each of which some device must connect, or it reads 0.
void check_nodes(const Circuit& circuit, const VirtualComponent& component, VirtualKind kind, Faults& faults) {
    const int size = circuit.system_size();
    const bool probe = kind == VirtualKind::VoltageProbe || kind == VirtualKind::PowerProbe;
    for (std::size_t position = 0; position < component.nodes.size(); ++position) {
        const int node = component.nodes[position];
        if (node != -1 && !(node >= 0 && node < size)) {
            faults.add("Node " + std::to_string(node) + " of " + quoted(component.name) +
                       " is no node of the circuit");
            return;
        }
        const auto index = static_cast<std::size_t>(node);
        const bool connected = index < circuit.node_device_count.size() && circuit.node_device_count[index] > 0;
        if (probe && position < 2 && node >= 0 && node < circuit.num_nodes() && !connected) {
            faults.add("Node " + quoted(circuit.node_name(node)) + " of " + quoted(component.name) +
                       " connects to no device");
            return;
        }
    }
}

// The names under which the components write a value that a generator's duty may follow:
// every control block's output, and the states kept beside it.
std::unordered_set<std::string> duty_channels(const Circuit& circuit) {
    std::unordered_set<std::string> names;
    for (const VirtualComponent& component : circuit.virtual_component_list) {
        const VirtualKind kind = mixed_domain::virtual_kind(component.type);
        if (mixed_domain::is_control_block(kind)) {
            names.insert(component.name);
        }
        const auto add = [&](std::string_view suffix) { names.insert(component.name + std::string(suffix)); };
        switch (kind) {
            case VirtualKind::PiController:
            case VirtualKind::PidController:
                add(".integral");
                break;
            case VirtualKind::SampleHold:
                add(".held_value");
                add(".held_time");
                break;
            case VirtualKind::Fuse:
                add(".i2t");
                break;
            case VirtualKind::CircuitBreaker:
                add(".trip_timer");
                break;
            default:
                break;
        }
    }
    return names;
}

constexpr std::string_view one_target[] = {"target_component"};
constexpr std::string_view relay_targets[] = {"target_component", "target_component_no", "target_component_nc"};

// The keys under which a component of this kind names the switches it sets.
std::span<const std::string_view> switch_target_keys(VirtualKind kind) {
    switch (kind) {
        case VirtualKind::PwmGenerator:
        case VirtualKind::Fuse:
        case VirtualKind::Triac:
        case VirtualKind::Thyristor:
        case VirtualKind::CircuitBreaker:
            return one_target;
        case VirtualKind::Relay:
            return relay_targets;
        default:
            return {};
    }
}

std::string names_no_switch(const std::string& target, const std::string& driver) {
    return "Target " + quoted(target) + " of " + quoted(driver) + " names no switch";
}

void check_names(const Circuit& circuit, Faults& faults) {
    std::optional<std::unordered_set<std::string>> channels;
    for (const VirtualComponent& component : circuit.virtual_component_list) {
        if (faults.full()) {
            return;
        }
        const VirtualKind kind = mixed_domain::virtual_kind(component.type);
        check_nodes(circuit, component, kind, faults);
        if (kind == VirtualKind::CurrentProbe || kind == VirtualKind::PowerProbe) {
            const std::string* target = find_metadata(component, "target_component");
            if (target != nullptr && device_named(circuit, *target) == nullptr) {
                faults.add("Target " + quoted(*target) + " of " + quoted(component.name) + " names no device");
            }
        }
        // A duty that follows the generator's own last output, or a channel of no name,
        // would follow nothing a loop computes.
        if (kind == VirtualKind::PwmGenerator) {
            const std::string* channel = find_metadata(component, "duty_from_channel");
            if (channel != nullptr) {
                if (!channels) {
                    channels = duty_channels(circuit);
                }
                if (*channel == component.name) {
                    faults.add("duty_from_channel " + quoted(*channel) + " of " + quoted(component.name) +
                               " names the generator itself");
                } else if (!channels->contains(*channel)) {
                    faults.add("duty_from_channel " + quoted(*channel) + " of " + quoted(component.name) +
                               " names no block");
                }
            }
        }
        for (const std::string_view key : switch_target_keys(kind)) {
            const std::string* target = find_metadata(component, key);
            if (target != nullptr && !switch_named(circuit, *target)) {
                faults.add(names_no_switch(*target, component.name));
            }
        }
    }
}

// Who sets each switch: the first driver that claimed it, by device index.
struct SwitchClaims {
    std::unordered_map<std::size_t, const std::string*> first;

    // A second driver of a switch is refused: which of two settles a step would depend on
    // the order they happen to run in.
    void claim(const Circuit& circuit, const std::string& target, const std::string& driver, Faults& faults) {
        const std::optional<std::size_t> device = switch_named(circuit, target);
        if (!device) {
            return;
        }
        const auto [entry, first_claim] = first.try_emplace(*device, &driver);
        if (!first_claim) {
            faults.add("Target " + quoted(target) + " of " + quoted(driver) + " is driven by " +
                       quoted(*entry->second) + " too");
        }
    }
};

// A source may drive a switch when it has an on/off state: a PWM or a pulse source.
bool has_switch_state(const DeviceVariant& device) {
    return std::holds_alternative<PWMVoltageSource>(device) || std::holds_alternative<PulseVoltageSource>(device);
}

void check_drivers(const Circuit& circuit, Faults& faults) {
    SwitchClaims claims;
    // An event device's switches are its own (a relay's contacts, a fuse's switch): they
    // are claimed first, so that another driver of one is the one named.
    for (const VirtualComponent& component : circuit.virtual_component_list) {
        const VirtualKind kind = mixed_domain::virtual_kind(component.type);
        if (!mixed_domain::is_event_device(kind)) {
            continue;
        }
        std::vector<const std::string*> own;
        for (const std::string_view key : switch_target_keys(kind)) {
            const std::string* target = find_metadata(component, key);
            const auto same = [&](const std::string* other) { return *other == *target; };
            if (target != nullptr && std::none_of(own.begin(), own.end(), same)) {
                own.push_back(target);
                claims.claim(circuit, *target, component.name, faults);
            }
        }
    }
    // Bound sources in device order; a name given to several devices is the first one's.
    for (std::size_t d = 0; d < circuit.connections.size(); ++d) {
        const std::string& source = circuit.connections[d].name;
        const auto binding = circuit.switch_driver_bindings.find(source);
        const auto first = circuit.device_index_by_name.find(source);
        if (binding == circuit.switch_driver_bindings.end() || first == circuit.device_index_by_name.end() ||
            first->second != d) {
            continue;
        }
        const std::string& target = binding->second;
        if (!has_switch_state(circuit.devices[d])) {
            faults.add("Target " + quoted(target) + " of " + quoted(source) +
                       " cannot be driven: only a PWM or pulse source drives a switch");
        } else if (!switch_named(circuit, target)) {
            faults.add(names_no_switch(target, source));
        } else {
            claims.claim(circuit, target, source, faults);
        }
    }
    std::vector<const std::string*> unknown_sources;
    for (const auto& [source, target] : circuit.switch_driver_bindings) {
        if (device_named(circuit, source) == nullptr) {
            unknown_sources.push_back(&source);
        }
    }
    std::sort(unknown_sources.begin(), unknown_sources.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* source : unknown_sources) {
        faults.add("Source " + quoted(*source) + " that drives " +
                   quoted(circuit.switch_driver_bindings.at(*source)) + " names no device");
    }
    for (const VirtualComponent& component : circuit.virtual_component_list) {
        if (component.type != "pwm_generator") {
            continue;
        }
        if (const std::string* target = find_metadata(component, "target_component")) {
            claims.claim(circuit, *target, component.name, faults);
        }
    }
}

}  // namespace

std::vector<std::string> virtual_component_faults(const Circuit& circuit, std::size_t limit) {
    Faults faults{{}, limit};
    check_numbers(circuit, faults);
    // A device added after a component may take the name of the component's channel.
    for (std::string& clash : channel_name_clashes(circuit)) {
        faults.add(std::move(clash));
    }
    check_names(circuit, faults);
    check_drivers(circuit, faults);
    return std::move(faults.list);
}

std::string virtual_component_refusal(const Circuit& circuit) {
    std::vector<std::string> faults = virtual_component_faults(circuit, 1);
    return faults.empty() ? std::string() : std::move(faults.front());
}

}  // namespace tarvex::v1
