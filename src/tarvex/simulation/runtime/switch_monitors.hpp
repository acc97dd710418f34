#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvex::v1 {

// A voltage-controlled switch whose state follows a node voltage. Node indices are -1 for
// ground.
struct SwitchThresholdEventMonitor {
    std::string name;
    int control_node = -1;
    int t1_node = -1;
    int t2_node = -1;
    double threshold = 0.0;
    // The control voltage was above the threshold in the last accepted state.
    bool last_above = false;
};

// A switch whose state can be forced through Circuit::switch_overrides.
struct ForcedSwitchRecord {
    std::string name;
    std::uint64_t device_index = 0;
    int t1_node = -1;
    int t2_node = -1;
};

// Per-run view of a ForcedSwitchRecord that remembers the last override it saw.
struct ForcedSwitchEventMonitor {
    std::string name;
    std::uint64_t device_index = 0;
    int t1_node = -1;
    int t2_node = -1;
    // Present while the override was active, holding its on/off state.
    std::optional<bool> last_state;
};

}  // namespace tarvex::v1
