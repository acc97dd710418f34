/*
 * Maps a virtual component's type string to its kind by exact match against one fixed table, and
 * finds the table spelling that a loosely written type stands for once case, blanks, hyphens and
 * underscores are dropped. Each kind also has a domain and a set of extra channel suffixes, and
 * virtual_channel_metadata combines both. The Circuit members here add, list and count virtual
 * components. Adding refuses a name that clashes with a channel, drops the caches built from
 * parameters, and files a later target key under the first before appending. Parameter and
 * metadata lookups scan the component's maps and return pointers into them.
 */
#include <array>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "tarvex/core/channel_names.hpp"
#include "tarvex/core/circuit.hpp"
#include "tarvex/core/messages.hpp"
#include "tarvex/core/mixed_domain_internal.hpp"

namespace tarvex::v1 {

namespace mixed_domain {

namespace {

// The size 33 is the entry count, and more initializers than that fail to compile, so a new type
// needs the count raised too; loosely_written_type returns the first entry whose compacted text
// matches, so order decides between entries that compact alike.
constexpr std::array<std::pair<std::string_view, VirtualKind>, 33> kind_by_type{{
    {"op_amp", VirtualKind::OpAmp},
    {"comparator", VirtualKind::Comparator},
    {"pi_controller", VirtualKind::PiController},
    {"pid_controller", VirtualKind::PidController},
    {"math_block", VirtualKind::MathBlock},
    {"gain", VirtualKind::Gain},
    {"sum", VirtualKind::Sum},
    {"subtraction", VirtualKind::Subtraction},
    {"pwm_generator", VirtualKind::PwmGenerator},
    {"integrator", VirtualKind::Integrator},
    {"differentiator", VirtualKind::Differentiator},
    {"limiter", VirtualKind::Limiter},
    {"rate_limiter", VirtualKind::RateLimiter},
    {"hysteresis", VirtualKind::Hysteresis},
    {"lookup_table", VirtualKind::LookupTable},
    {"transfer_function", VirtualKind::TransferFunction},
    {"delay_block", VirtualKind::DelayBlock},
    {"sample_hold", VirtualKind::SampleHold},
    {"state_machine", VirtualKind::StateMachine},
    {"signal_mux", VirtualKind::SignalMux},
    {"signal_demux", VirtualKind::SignalDemux},
    {"fuse", VirtualKind::Fuse},
    {"relay", VirtualKind::Relay},
    {"triac", VirtualKind::Triac},
    {"thyristor", VirtualKind::Thyristor},
    {"circuit_breaker", VirtualKind::CircuitBreaker},
    {"power_probe", VirtualKind::PowerProbe},
    {"voltage_probe", VirtualKind::VoltageProbe},
    {"current_probe", VirtualKind::CurrentProbe},
    {"electrical_scope", VirtualKind::ElectricalScope},
    {"thermal_scope", VirtualKind::ThermalScope},
    {"coupled_inductor", VirtualKind::CoupledInductor},
    {"saturable_inductor", VirtualKind::SaturableInductor},
}};

// Lower case, without blanks, hyphens or underscores.
std::string compacted(std::string_view text) {
    std::string word;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '-' && c != '_') {
            // Only ASCII capitals are lowered; any other byte is kept as it is, so "PWM-Generator"
            // becomes "pwmgenerator".
            word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }
    return word;
}

}  // namespace

// Both sides are compacted, so "Rate Limiter" and "RATE-LIMITER" both give "ratelimiter" and match
// "rate_limiter"; an exactly written type matches itself too, which is why callers ask only after
// virtual_kind returned Unknown. The view returned points into the static table, not into the
// argument.
std::optional<std::string_view> loosely_written_type(std::string_view type) {
    const std::string written = compacted(type);
    for (const auto& [text, kind] : kind_by_type) {
        if (compacted(text) == written) {
            return text;
        }
    }
    return std::nullopt;
}

// Exact and case sensitive; any spelling not in the table, even one loosely_written_type would
// accept, gives Unknown.
VirtualKind virtual_kind(std::string_view type) {
    for (const auto& [text, kind] : kind_by_type) {
        if (text == type) {
            return kind;
        }
    }
    return VirtualKind::Unknown;
}

}  // namespace mixed_domain

using mixed_domain::VirtualKind;

namespace {

// The default covers the control blocks and also Unknown, so a type missing from the table reports
// the "control" domain.
const char* domain_of(VirtualKind kind) {
    switch (kind) {
        case VirtualKind::Fuse:
        case VirtualKind::Relay:
        case VirtualKind::Triac:
        case VirtualKind::Thyristor:
        case VirtualKind::CircuitBreaker:
            return "events";
        case VirtualKind::PowerProbe:
        case VirtualKind::VoltageProbe:
        case VirtualKind::CurrentProbe:
        case VirtualKind::ElectricalScope:
            return "instrumentation";
        case VirtualKind::ThermalScope:
            return "thermal";
        case VirtualKind::CoupledInductor:
        case VirtualKind::SaturableInductor:
            return "electrical";
        default:
            return "control";
    }
}

// The spans that derived_channel_suffixes returns point at these static arrays, so they stay valid
// after the call.
constexpr std::string_view state_suffixes[] = {".state"};
constexpr std::string_view relay_suffixes[] = {".state", ".no_state", ".nc_state"};
constexpr std::string_view pwm_suffixes[] = {".duty", ".carrier"};
constexpr std::string_view coupling_suffixes[] = {".mutual", ".k"};
constexpr std::string_view saturable_suffixes[] = {".l_eff", ".i_est"};

// Channels a type announces besides the one under the component's own name.
std::span<const std::string_view> derived_channel_suffixes(VirtualKind kind) {
    switch (kind) {
        case VirtualKind::Fuse:
        case VirtualKind::Triac:
        case VirtualKind::Thyristor:
        case VirtualKind::CircuitBreaker:
            return state_suffixes;
        case VirtualKind::Relay:
            return relay_suffixes;
        case VirtualKind::PwmGenerator:
            return pwm_suffixes;
        case VirtualKind::CoupledInductor:
            return coupling_suffixes;
        case VirtualKind::SaturableInductor:
            return saturable_suffixes;
        default:
            return {};
    }
}

}  // namespace

// The pointer reaches into the component's own map and is null when the key is absent; the scan
// compares against a string_view key without building a std::string.
const double* find_numeric_param(const VirtualComponent& component, std::string_view key) {
    for (const auto& [name, value] : component.numeric_params) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

const std::string* find_metadata(const VirtualComponent& component, std::string_view key) {
    for (const auto& [name, value] : component.metadata) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

// The fallback is used only when the key is absent; a stored NaN or zero is returned as it is.
double numeric_param_or(const VirtualComponent& component, std::string_view key, double fallback) {
    const double* value = find_numeric_param(component, key);
    return value != nullptr ? *value : fallback;
}

// A type not in the table reports "control", as domain_of does for Unknown.
std::string virtual_component_domain(const std::string& type) { return domain_of(mixed_domain::virtual_kind(type)); }

// Unlike compacted, separators become underscores instead of being dropped, and existing
// underscores stay: "Rate-Limiter" becomes "rate_limiter".
std::string normalize_token(std::string token) {
    for (char& c : token) {
        if (c == ' ' || c == '\t' || c == '-') {
            c = '_';
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return token;
}

// The first key present in target_keys order names the target; a later key with the same value
// passes silently, and only the first later key that disagrees is reported. With no key, or with
// every given key agreeing, the result is nullopt.
std::optional<std::string> ignored_target(const std::string& component,
                                          const std::unordered_map<std::string, std::string>& keys) {
    const std::pair<const std::string, std::string>* chosen = nullptr;
    for (const std::string_view key : target_keys) {
        const auto given = keys.find(std::string(key));
        if (given == keys.end()) {
            continue;
        }
        if (chosen == nullptr) {
            chosen = &*given;
        } else if (given->second != chosen->second) {
            return given->first + " '" + given->second + "' of '" + component + "' is ignored: its " + chosen->first +
                   " '" + chosen->second + "' names the target";
        }
    }
    return std::nullopt;
}

void Circuit::add_virtual_component(std::string type, std::string name, std::vector<int> nodes,
                                    std::unordered_map<std::string, double> numeric_params,
                                    std::unordered_map<std::string, std::string> metadata) {
    refuse_change();
    // The clash is checked before any cache is erased, so a refused add leaves the circuit's state
    // as it was.
    if (std::optional<std::string> clash = channel_name_clash(*this, type, name)) {
        throw std::invalid_argument(*clash);
    }
    // Only state derived from the parameters is dropped; integrals, timers and switch
    // states stay, so a re-added component resumes where the old one stopped.
    lookup_points_cache.erase(name);
    // Array parameters are cached under the name with ":num" and ":den" appended, so both entries
    // must go.
    array_parameter_cache.erase(name + ":num");
    array_parameter_cache.erase(name + ":den");
    transfer_input_history.erase(name);
    transfer_output_history.erase(name);
    delay_buffers.erase(name);
    // The device a block drives or reads is named as a netlist names it (target_keys): the
    // later keys are filed under the first, which is the one every reader looks up.
    if (!metadata.contains(std::string(target_keys[0]))) {
        for (const std::string_view key : std::span(target_keys).subspan(1)) {
            if (const auto named = metadata.find(std::string(key)); named != metadata.end()) {
                std::string target = named->second;
                metadata.emplace(target_keys[0], std::move(target));
                break;
            }
        }
    }
    // A component whose name is already listed is appended all the same; such components share the
    // name-keyed state maps.
    virtual_component_list.push_back(
        VirtualComponent{std::move(type), std::move(name), std::move(nodes), std::move(numeric_params),
                         std::move(metadata)});
    // Bumped after each add so that whatever compares revisions sees the structure change.
    ++structure_revision;
}

std::vector<std::string> Circuit::virtual_component_names() const {
    std::vector<std::string> names;
    names.reserve(virtual_component_list.size());
    for (const VirtualComponent& component : virtual_component_list) {
        names.push_back(component.name);
    }
    return names;
}

// Every announced channel of a component, its own name and each derived suffix, gets the same
// entry built from that component.
std::unordered_map<std::string, VirtualChannelMetadata> Circuit::virtual_channel_metadata() const {
    std::unordered_map<std::string, VirtualChannelMetadata> metadata;
    metadata.reserve(virtual_component_list.size());
    for (const VirtualComponent& component : virtual_component_list) {
        const VirtualKind kind = mixed_domain::virtual_kind(component.type);
        VirtualChannelMetadata base{component.type, component.name, component.name, domain_of(kind), "",
                                    component.nodes};
        // try_emplace keeps the first entry of a key, whichever component produced it.
        metadata.try_emplace(component.name, base);
        for (std::string_view suffix : derived_channel_suffixes(kind)) {
            std::string key = component.name;
            key.append(suffix);
            metadata.try_emplace(std::move(key), base);
        }
    }
    return metadata;
}

// Counts distinct names, so components sharing a name count once; a coupled inductor "k1" adds
// "k1.mutual" and "k1.k", two channels, and no name of its own.
std::size_t Circuit::least_virtual_channel_count() const {
    std::unordered_set<std::string> names;
    names.reserve(virtual_component_list.size());
    for (const VirtualComponent& component : virtual_component_list) {
        const VirtualKind kind = mixed_domain::virtual_kind(component.type);
        // A block writes its output at every step; a probe or a scope its reading when it has
        // the nodes to read; a coupling its coefficient and mutual inductance. Whatever else
        // writes may skip a step, and is left out.
        if (mixed_domain::is_control_block(kind) ||
            ((kind == VirtualKind::VoltageProbe || kind == VirtualKind::PowerProbe) && component.nodes.size() >= 2) ||
            ((kind == VirtualKind::ElectricalScope || kind == VirtualKind::ThermalScope) && !component.nodes.empty())) {
            names.insert(component.name);
        } else if (kind == VirtualKind::CoupledInductor) {
            for (const std::string_view suffix : coupling_suffixes) {
                names.insert(component.name + std::string(suffix));
            }
        }
    }
    return names.size();
}

}  // namespace tarvex::v1
