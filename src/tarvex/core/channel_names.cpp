#include "tarvex/core/channel_names.hpp"

#include <algorithm>
#include <unordered_map>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/mixed_domain_internal.hpp"

namespace tarvex::v1 {

using mixed_domain::VirtualKind;

namespace {

constexpr std::string_view generator_suffixes[] = {".duty", ".carrier"};
constexpr std::string_view fuse_suffixes[] = {".i2t", ".state"};
constexpr std::string_view breaker_suffixes[] = {".trip_timer", ".state"};
constexpr std::string_view relay_suffixes[] = {".state", ".no_state", ".nc_state"};
constexpr std::string_view thyristor_suffixes[] = {".trigger", ".i_est", ".state"};
constexpr std::string_view coupling_suffixes[] = {".k", ".mutual"};
constexpr std::string_view saturable_suffixes[] = {".l_eff", ".i_est"};
constexpr std::string_view pi_suffixes[] = {".integral", ".sample_origin"};
constexpr std::string_view pid_suffixes[] = {".integral", ".prev_error", ".sample_origin"};
constexpr std::string_view sample_hold_suffixes[] = {".held_value", ".held_time", ".sample_origin"};

// The device whose loss or temperature channel is named name, or nullptr.
const std::string* device_of_channel(const Circuit& circuit, const std::string& name, bool& thermal) {
    const auto owner = [&](std::string_view prefix) -> const std::string* {
        if (name.size() <= prefix.size() + 1 || !name.starts_with(prefix) || name.back() != ')') {
            return nullptr;
        }
        const auto device =
            circuit.device_index_by_name.find(name.substr(prefix.size(), name.size() - prefix.size() - 1));
        return device != circuit.device_index_by_name.end() ? &device->first : nullptr;
    };
    for (const std::string_view prefix : loss_channel_prefixes) {
        if (const std::string* device = owner(prefix)) {
            thermal = false;
            return device;
        }
    }
    thermal = true;
    return owner(thermal_channel_prefix);
}

std::optional<std::string> device_channel_clash(const Circuit& circuit, const std::string& name) {
    bool thermal = false;
    const std::string* device = device_of_channel(circuit, name, thermal);
    if (device == nullptr) {
        return std::nullopt;
    }
    return "Component '" + name + "' is named like the " + (thermal ? "temperature" : "loss") + " channel of '" +
           *device + "'";
}

std::string component_clash(const std::string& named, const std::string& owner) {
    return "Component '" + named + "' is named like a channel of '" + owner + "'";
}

// Whether written is a name other than its own that a component of this type and name
// writes under.
bool is_channel_of(std::string_view written, std::string_view type, std::string_view name) {
    if (written.size() <= name.size() || !written.starts_with(name)) {
        return false;
    }
    const std::string_view suffix = written.substr(name.size());
    const std::span<const std::string_view> suffixes = written_name_suffixes(type);
    return std::find(suffixes.begin(), suffixes.end(), suffix) != suffixes.end();
}

// Calls visit(written name, whether it is the component's own name) for each name a
// component of this type and name writes under.
template <typename Visit>
void visit_written_names(std::string_view type, const std::string& name, Visit visit) {
    visit(name, true);
    for (const std::string_view suffix : written_name_suffixes(type)) {
        visit(name + std::string(suffix), false);
    }
}

}  // namespace

std::span<const std::string_view> written_name_suffixes(std::string_view type) {
    switch (mixed_domain::virtual_kind(type)) {
        case VirtualKind::PwmGenerator:
            return generator_suffixes;
        case VirtualKind::Fuse:
            return fuse_suffixes;
        case VirtualKind::CircuitBreaker:
            return breaker_suffixes;
        case VirtualKind::Relay:
            return relay_suffixes;
        case VirtualKind::Thyristor:
        case VirtualKind::Triac:
            return thyristor_suffixes;
        case VirtualKind::CoupledInductor:
            return coupling_suffixes;
        case VirtualKind::SaturableInductor:
            return saturable_suffixes;
        case VirtualKind::PiController:
            return pi_suffixes;
        case VirtualKind::PidController:
            return pid_suffixes;
        case VirtualKind::SampleHold:
            return sample_hold_suffixes;
        default:
            return {};
    }
}

std::optional<std::string> channel_name_clash(const Circuit& circuit, std::string_view type, const std::string& name) {
    if (auto clash = device_channel_clash(circuit, name)) {
        return clash;
    }
    for (const VirtualComponent& other : circuit.virtual_components()) {
        if (other.name == name) {
            continue;
        }
        // The new component's name is one of the other's channels, or the other way round.
        if (is_channel_of(name, other.type, other.name)) {
            return component_clash(name, other.name);
        }
        if (is_channel_of(other.name, type, name)) {
            return component_clash(other.name, name);
        }
    }
    return std::nullopt;
}

std::vector<std::string> channel_name_clashes(const Circuit& circuit) {
    std::vector<std::string> clashes;
    // Each name the components so far write under, with the first component that writes it.
    std::unordered_map<std::string, const std::string*> written_by;
    for (const VirtualComponent& component : circuit.virtual_components()) {
        if (auto clash = device_channel_clash(circuit, component.name)) {
            clashes.push_back(std::move(*clash));
        }
        bool clashed = false;
        visit_written_names(component.type, component.name, [&](const std::string& written, bool own) {
            const auto earlier = written_by.find(written);
            if (clashed || earlier == written_by.end() || *earlier->second == component.name) {
                return;
            }
            // Components of two names meet only where one's own name is the other's channel.
            clashed = true;
            clashes.push_back(own ? component_clash(component.name, *earlier->second)
                                  : component_clash(*earlier->second, component.name));
        });
        visit_written_names(component.type, component.name, [&](const std::string& written, bool) {
            written_by.try_emplace(written, &component.name);
        });
    }
    return clashes;
}

}  // namespace tarvex::v1
