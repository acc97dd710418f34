#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvex::v1 {

// A non-stamping component of the mixed-domain layer: control blocks, event devices,
// probes, scopes and the two electrical modifiers. The type string decides which code
// looks at it, read with the numbers and targets when the circuit's bindings resolve.
struct VirtualComponent {
    std::string type;
    std::string name;
    std::vector<int> nodes;
    std::unordered_map<std::string, double> numeric_params;
    std::unordered_map<std::string, std::string> metadata;
};

struct VirtualChannelMetadata {
    std::string component_type;
    std::string component_name;
    std::string source_component;
    std::string domain;
    std::string unit;
    std::vector<int> nodes;
};

struct MixedDomainStepResult {
    using ChannelMap = std::unordered_map<std::string, double>;

    // Entries of channel_values taken out by clear_for_reuse, waiting to hold channels of
    // the next step, and the number of the circuit's plan of channel writes that the last
    // step left this result with (0 for none); a copy starts without either.
    struct SpareEntries {
        std::vector<ChannelMap::node_type> entries;
        std::uint64_t plan = 0;
        SpareEntries() = default;
        SpareEntries(const SpareEntries&) {}
        SpareEntries(SpareEntries&& other) noexcept
            : entries(std::move(other.entries)), plan(std::exchange(other.plan, 0)) {}
        SpareEntries& operator=(const SpareEntries&) {
            plan = 0;
            return *this;
        }
        SpareEntries& operator=(SpareEntries&& other) noexcept {
            entries = std::move(other.entries);
            plan = std::exchange(other.plan, 0);
            return *this;
        }
        ~SpareEntries() = default;
    };

    std::vector<std::string> phase_order;
    ChannelMap channel_values;
    SpareEntries spares;

    // channel_values[key], a new channel taking a spare entry when there is one.
    double& channel(const std::string& key);
    // channel_values.try_emplace(key, value), likewise.
    void add_channel_if_absent(const std::string& key, double value);
    // Empties channel_values, keeping its entries as spares, so that a result reused for
    // the next step of the same circuit allocates nothing.
    void clear_for_reuse();

private:
    // The entry of a channel that channel_values does not hold yet.
    double& new_channel(const std::string& key);
};

// Parameter lookups that build no key string, so that assembly and the mixed-domain
// step allocate nothing for them; nullptr when the key is absent.
const double* find_numeric_param(const VirtualComponent& component, std::string_view key);
const std::string* find_metadata(const VirtualComponent& component, std::string_view key);
double numeric_param_or(const VirtualComponent& component, std::string_view key, double fallback);

// Domain of a virtual-component type: "events", "instrumentation", "thermal",
// "electrical", or "control" for every other string, unknown ones included.
std::string virtual_component_domain(const std::string& type);

// The keys a component may name the device it drives or reads under, first first:
// "target_component", else "target_device", else "target".
inline constexpr std::string_view target_keys[] = {"target_component", "target_device", "target"};

// When the keys given hold names of which one is ignored (a "target" beside a
// "target_component" that names another device), what the component's builder warns:
// "target 'S2' of 'G1' is ignored: its target_component 'S1' names the target". Nothing when
// at most one name is given.
std::optional<std::string> ignored_target(const std::string& component,
                                          const std::unordered_map<std::string, std::string>& keys);

// Blanks and hyphens become underscores and ASCII letters lower case, so that metadata
// modes such as "Set-Reset" and "set reset" mean the same.
std::string normalize_token(std::string token);

}  // namespace tarvex::v1
