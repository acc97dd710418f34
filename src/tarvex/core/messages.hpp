#pragma once

#include <cstddef>
#include <string>

namespace tarvex::v1 {

// Texts of the lookup failures, shared by every caller that reports them.
inline std::string node_not_found_message(const std::string& name) { return "Node not found: " + name; }
inline std::string switch_not_found_message(const std::string& name) { return "Switch not found: " + name; }
inline std::string pwm_source_not_found_message(const std::string& name) { return "PWM source not found: " + name; }
inline std::string state_vector_too_short_message(std::ptrdiff_t size, std::ptrdiff_t system_size) {
    return "State vector has " + std::to_string(size) + " entries, fewer than the system size " +
           std::to_string(system_size);
}

}  // namespace tarvex::v1
