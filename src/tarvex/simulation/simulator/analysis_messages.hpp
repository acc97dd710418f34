#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace tarvex::v1 {

// Texts that the transient and periodic analyses report alike.
inline std::string dc_operating_point_failure_message(const std::string& dc_message) {
    return "DC operating point failed: " + dc_message;
}
inline constexpr const char* non_finite_initial_state_message = "Initial state contains non-finite values";
// A transient ended by its run control; what else the run reports follows it after "; ".
inline constexpr std::string_view stopped_by_user_message = "Simulation stopped by user";
// A step of dt that leaves t unchanged in floating point: t is too large for the step.
inline std::string stalled_time_message(double t, double dt) {
    std::ostringstream text;
    text << "Transient stopped at t=" << t << ": a step of " << dt << " s does not advance time at this magnitude";
    return text.str();
}

}  // namespace tarvex::v1
