#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/core/integrator.hpp"

namespace tarvex::v1 {

// Texts that the transient and periodic analyses report alike.
inline std::string dc_operating_point_failure_message(const std::string& dc_message) {
    return "DC operating point failed: " + dc_message;
}
inline constexpr const char* non_finite_initial_state_message = "Initial state contains non-finite values";
inline constexpr const char* invalid_time_window_message =
    "Invalid simulation time window: tstop must be finite and >= tstart";
// A transient ended by its run control; what else the run reports follows it after "; ".
inline constexpr std::string_view stopped_by_user_message = "Simulation stopped by user";
// A current source driving nodes that nothing joins to ground: at the DC point, where the
// capacitors are open, or in a step, where not even a capacitor takes the current.
inline std::string ungrounded_drive_message(const std::string& source, const std::string& node, bool in_step) {
    return "Current source '" + source + "' drives node '" + node + "', which has no " +
           (in_step ? "path to ground, not even through a capacitor" : "DC path to ground");
}
// A number inside a message: fixed notation, six digits after the point.
inline std::string fixed_six(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}
// A run that a switching left with a current source driving nodes that nothing joins to
// ground any more, at t: the devices that conduct nothing when off around those nodes are
// all off.
inline std::string stranded_drive_message(double t, const std::string& source, const std::string& node,
                                          const std::vector<std::string>& open_devices) {
    std::string text = "Transient failed at t=" + fixed_six(t) + ": " + ungrounded_drive_message(source, node, true);
    if (open_devices.empty()) {
        return text;
    }
    text += ", now that ";
    for (std::size_t i = 0; i < open_devices.size(); ++i) {
        if (i > 0) {
            text += i + 1 == open_devices.size() ? " and " : ", ";
        }
        text += "'" + open_devices[i] + "'";
    }
    return text + (open_devices.size() == 1 ? " is off" : " are off");
}
// Nodes that nothing ties to ground, held there by a shunt at the first of them.
inline std::string floating_nodes_message(const std::vector<std::string>& nodes, double conductance) {
    std::ostringstream text;
    text << (nodes.size() == 1 ? "Node " : "Nodes ");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        text << (i == 0 ? "'" : ", '") << nodes[i] << "'";
    }
    text << (nodes.size() == 1 ? " has" : " have") << " no path to ground: ";
    if (nodes.size() > 1) {
        text << "'" << nodes.front() << "' ";
    }
    text << "tied to ground through " << conductance << " S";
    return text.str();
}
// The integrators that run as another method say so: the BDF orders above one and Gear
// assemble the trapezoidal companions, Rosenbrock-W takes the SDIRK2 step, and under BDF
// order control the controller's companions replace any of them. Empty for one that runs
// as itself.
inline std::string substituted_integrator_message(Integrator integrator, bool order_control) {
    std::string_view name;
    switch (integrator) {
    case Integrator::BDF2:
        name = "bdf2";
        break;
    case Integrator::BDF3:
        name = "bdf3";
        break;
    case Integrator::BDF4:
        name = "bdf4";
        break;
    case Integrator::BDF5:
        name = "bdf5";
        break;
    case Integrator::Gear:
        name = "gear";
        break;
    case Integrator::RosenbrockW:
        name = "rosenbrock";
        break;
    default:
        return {};
    }
    const std::string asked = "integrator '" + std::string(name) + "' ";
    if (order_control) {
        return asked + "gives way to BDF order control (backward Euler and trapezoidal companions)";
    }
    if (integrator == Integrator::RosenbrockW) {
        return asked + "runs as SDIRK2";
    }
    return asked + "runs with trapezoidal companions";
}
// A step of dt that leaves t unchanged in floating point: t is too large for the step.
inline std::string stalled_time_message(double t, double dt) {
    std::ostringstream text;
    text << "Transient stopped at t=" << t << ": a step of " << dt << " s does not advance time at this magnitude";
    return text.str();
}

// A run whose state, a channel or what a block keeps came out infinite or NaN at t: what it
// is ("signal" named as "V(out)", "channel", "output of" or "state of" a block), and its
// value.
inline std::string non_finite_value_message(double t, std::string_view what, const std::string& name, double value) {
    std::ostringstream text;
    text << "Transient failed at t=" << t << ": " << what << " '" << name << "' is not finite (" << value << ")";
    return text.str();
}

}  // namespace tarvex::v1
