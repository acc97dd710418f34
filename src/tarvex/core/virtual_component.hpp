#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace tarvex::v1 {

// A non-stamping component of the mixed-domain layer: control blocks, event devices,
// probes, scopes and the two electrical modifiers. The type string decides, each time
// the component is used, which code looks at it.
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
    std::vector<std::string> phase_order;
    std::unordered_map<std::string, double> channel_values;
};

}  // namespace tarvex::v1
