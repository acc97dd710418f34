#pragma once

#include <string>

namespace tarvex::v1 {

// Texts that the transient and periodic analyses report alike.
inline std::string dc_operating_point_failure_message(const std::string& dc_message) {
    return "DC operating point failed: " + dc_message;
}
inline constexpr const char* non_finite_initial_state_message = "Initial state contains non-finite values";

}  // namespace tarvex::v1
