#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarvex/simulation/switch_monitors.hpp"

namespace tarvex::v1 {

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
