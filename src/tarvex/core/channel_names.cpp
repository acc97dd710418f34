/*
 * Detects clashes between the names that virtual components write under and the loss and
 * temperature channels of devices. Each component writes under its own name and under that name
 * plus the suffixes of its kind. A device channel is recognised by its prefix, a known device name
 * and a closing parenthesis. A WrittenNameIndex kept by the circuit maps each written name to its
 * first writer, so a single new component is checked by lookups. channel_name_clashes rebuilds the
 * same mapping in one ordered pass over all components.
 */
#include "tarvex/core/channel_names.hpp"

#include <algorithm>
#include <unordered_map>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/mixed_domain_internal.hpp"

namespace tarvex::v1 {

using mixed_domain::VirtualKind;

namespace {

// Suffix tables per virtual kind, returned as spans by written_name_suffixes. Thyristor and triac
// share one table, and a kind without a table writes only under its own name.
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
        // At least one character must lie between the prefix and the closing parenthesis, so
        // "Pcond()" is rejected and "Pcond(Q1)" looks up Q1. The returned pointer is the map's own
        // key, not the substring.
        if (name.size() <= prefix.size() + 1 || !name.starts_with(prefix) || name.back() != ')') {
            return nullptr;
        }
        const auto device =
            circuit.device_index_by_name.find(name.substr(prefix.size(), name.size() - prefix.size() - 1));
        return device != circuit.device_index_by_name.end() ? &device->first : nullptr;
    };
    // The loss prefixes are tried before the temperature prefix. thermal is set true even when
    // that last lookup fails, so it means nothing when nullptr is returned.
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

// Calls visit(written name, whether it is the component's own name) for each name a
// component of this type and name writes under.
template <typename Visit>
void visit_written_names(std::string_view type, const std::string& name, Visit visit) {
    // The own name is visited first, then each suffix in table order.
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

void WrittenNameIndex::add(const VirtualComponent& component) {
    // Positions count every added component. try_emplace keeps an existing entry, so each name
    // stays mapped to its earliest writer, including when components share a name.
    const std::size_t position = components++;
    visit_written_names(component.type, component.name, [&](const std::string& written, bool is_own) {
        (is_own ? own : suffixed).try_emplace(written, position);
    });
}

void WrittenNameIndex::clear() {
    components = 0;
    own.clear();
    suffixed.clear();
}

std::optional<std::string> channel_name_clash(const Circuit& circuit, std::string_view type, const std::string& name) {
    if (auto clash = device_channel_clash(circuit, name)) {
        return clash;
    }
    // The first other component whose channel is the new component's name, or whose name is
    // one of the new component's channels. A suffixed name differs from the name it extends,
    // so neither can be a component of the new one's own name.
    const WrittenNameIndex& index = circuit.written_names();
    // When both kinds of match exist, the earlier component wins. On equal positions the strict
    // comparison keeps the match where the new name is a channel.
    std::optional<std::size_t> first;
    bool name_is_channel = false;
    if (const auto owner = index.suffixed.find(name); owner != index.suffixed.end()) {
        first = owner->second;
        name_is_channel = true;
    }
    for (const std::string_view suffix : written_name_suffixes(type)) {
        const auto other = index.own.find(name + std::string(suffix));
        if (other != index.own.end() && (!first || other->second < *first)) {
            first = other->second;
            name_is_channel = false;
        }
    }
    if (!first) {
        return std::nullopt;
    }
    const std::string& other = circuit.virtual_components()[*first].name;
    // component_clash names the look-alike first: either the new name looks like the other's
    // channel, or the other's own name is one of the new component's channels.
    return name_is_channel ? component_clash(name, other) : component_clash(other, name);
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
            // An earlier writer with the same component name is skipped, since shared names share
            // values. Only the first clash of each component is reported.
            if (clashed || earlier == written_by.end() || *earlier->second == component.name) {
                return;
            }
            // Components of two names meet only where one's own name is the other's channel.
            clashed = true;
            clashes.push_back(own ? component_clash(component.name, *earlier->second)
                                  : component_clash(*earlier->second, component.name));
        });
        // This component's names are recorded only after its own check, so it cannot clash with
        // itself. The stored pointers point into virtual_components, which this loop does not
        // modify.
        visit_written_names(component.type, component.name, [&](const std::string& written, bool) {
            written_by.try_emplace(written, &component.name);
        });
    }
    return clashes;
}

}  // namespace tarvex::v1
