#pragma once

#include <string>

namespace tarvex::v1 {

// Texts of the lookup failures, shared by every caller that reports them.
inline std::string node_not_found_message(const std::string& name) { return "Node not found: " + name; }
inline std::string switch_not_found_message(const std::string& name) { return "Switch not found: " + name; }
inline std::string pwm_source_not_found_message(const std::string& name) { return "PWM source not found: " + name; }

}  // namespace tarvex::v1
