#pragma once

#include <cstdint>
#include <string>

namespace tarvex::v1 {

// A voltage-controlled switch whose state follows a node voltage; node indices are -1 for
// ground.
struct SwitchThresholdEventMonitor {
    std::string name;
    int control_node = -1;
    int t1_node = -1;
    int t2_node = -1;
    double threshold = 0.0;  // V
    bool last_above = false;
};

// A switch whose state a control block may force: voltage-controlled switch, MOSFET or IGBT.
struct ForcedSwitchRecord {
    std::string name;
    std::uint64_t device_index = 0;
    int t1_node = -1;
    int t2_node = -1;
};

}  // namespace tarvex::v1
