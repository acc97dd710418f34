#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <Eigen/Core>

#include "tarvex/core/virtual_component.hpp"

// Helpers shared by the mixed-domain sources of the circuit; not part of the public API.
namespace tarvex::v1::mixed_domain {

enum class VirtualKind : unsigned char {
    Unknown,
    OpAmp,
    Comparator,
    PiController,
    PidController,
    MathBlock,
    Gain,
    Sum,
    Subtraction,
    PwmGenerator,
    Integrator,
    Differentiator,
    Limiter,
    RateLimiter,
    Hysteresis,
    LookupTable,
    TransferFunction,
    DelayBlock,
    SampleHold,
    StateMachine,
    SignalMux,
    SignalDemux,
    Fuse,
    Relay,
    Triac,
    Thyristor,
    CircuitBreaker,
    PowerProbe,
    VoltageProbe,
    CurrentProbe,
    ElectricalScope,
    ThermalScope,
    CoupledInductor,
    SaturableInductor,
};

// Type strings are compared exactly: "Gain" is not a gain block.
VirtualKind virtual_kind(std::string_view type);

// The known type a word names when case, blanks, hyphens and underscores are ignored, as a
// netlist compares type words ("pi_controller" for "PI-Controller"), or nothing.
std::optional<std::string_view> loosely_written_type(std::string_view type);

inline bool is_control_block(VirtualKind kind) {
    return kind >= VirtualKind::OpAmp && kind <= VirtualKind::SignalDemux;
}

inline bool is_event_device(VirtualKind kind) {
    return kind >= VirtualKind::Fuse && kind <= VirtualKind::CircuitBreaker;
}

// Node or unknown i of a state vector; ground, missing positions and indices past the
// system size all read 0.
inline double node_value(const Eigen::VectorXd& x, int system_size, int index) {
    return index >= 0 && index < system_size ? x[index] : 0.0;
}

// Value of the node at a position of the component's node list, 0 when the list is shorter.
inline double node_at(const VirtualComponent& component, const Eigen::VectorXd& x, int system_size,
                      std::size_t position) {
    return position < component.nodes.size() ? node_value(x, system_size, component.nodes[position]) : 0.0;
}

inline std::optional<double> numeric_param(const VirtualComponent& component, std::string_view key) {
    const double* value = find_numeric_param(component, key);
    return value != nullptr ? std::optional<double>(*value) : std::nullopt;
}

// The first of the keys that is present, else the fallback.
inline double first_param(const VirtualComponent& component, std::initializer_list<std::string_view> keys,
                          double fallback) {
    for (std::string_view key : keys) {
        if (const double* value = find_numeric_param(component, key)) {
            return *value;
        }
    }
    return fallback;
}

// The entry of a name-keyed state map that a VirtualState pointer stands for: found (and
// created) by key at the first use, reached through the pointer after it.
template <typename Map>
typename Map::mapped_type& bound_entry(typename Map::mapped_type*& slot, Map& map, const std::string& key) {
    if (slot == nullptr) {
        slot = &map[key];
    }
    return *slot;
}

// Likewise for an entry whose absence means something: nullptr while the map has no such key.
template <typename Map>
typename Map::mapped_type* existing_entry(typename Map::mapped_type*& slot, Map& map, const std::string& key) {
    if (slot == nullptr) {
        if (auto found = map.find(key); found != map.end()) {
            slot = &found->second;
        }
    }
    return slot;
}

// Time since a component's last evaluation (its control_last_update_times entry), floored
// at 0 because a new run may start earlier than the last one ended; nothing before the
// first evaluation.
inline std::optional<double> time_since(const double* last_update, double t) {
    if (last_update == nullptr) {
        return std::nullopt;
    }
    return t - *last_update > 0.0 ? t - *last_update : 0.0;
}

// Builds "name" + suffix keys of the scheduler state in a buffer the circuit keeps, so
// that after the first step a lookup of state that already exists does not allocate.
class StateKey {
public:
    explicit StateKey(std::string& buffer) : buffer(buffer) {}

    const std::string& operator()(const std::string& name, std::string_view suffix, std::string_view more = {}) {
        buffer.assign(name);
        buffer.append(suffix);
        buffer.append(more);
        return buffer;
    }

private:
    std::string& buffer;
};

}  // namespace tarvex::v1::mixed_domain
