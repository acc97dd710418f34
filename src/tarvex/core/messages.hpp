#pragma once

#include <cstddef>
#include <string>

namespace tarvex::v1 {

// Texts of the lookup failures, shared by every caller that reports them.
inline std::string node_not_found_message(const std::string& name) { return "Node not found: " + name; }
inline std::string switch_not_found_message(const std::string& name) { return "Switch not found: " + name; }
inline std::string pwm_source_not_found_message(const std::string& name) { return "PWM source not found: " + name; }
// what names the value as the caller passed it, for example "Capacitance" or "g_on".
inline std::string not_finite_message(const char* what) { return std::string(what) + " must be finite"; }
inline std::string circuit_busy_message() {
    return "Circuit is busy: it cannot be changed while it is being assembled or solved";
}
inline std::string circuit_in_use_message() { return "Circuit is in use by a running transient"; }
inline std::string circuit_analysed_message() {
    return "Circuit is being analysed: no other analysis or simulator may start on it until that analysis ends";
}
// what names the vector, for example "State vector".
inline std::string vector_size_mismatch_message(const char* what, std::ptrdiff_t size, std::ptrdiff_t system_size) {
    return std::string(what) + " has " + std::to_string(size) + " entries but the circuit has " +
           std::to_string(system_size) + " unknowns";
}

}  // namespace tarvex::v1
