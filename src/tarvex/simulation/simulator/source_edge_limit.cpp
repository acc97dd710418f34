#include "tarvex/simulation/simulator/source_edge_limit.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "tarvex/core/control_blocks.hpp"
#include "tarvex/core/source_edges.hpp"
#include "tarvex/simulation/services/step_breakpoints.hpp"
#include "tarvex/simulation/stepping/fixed_step_grid.hpp"
#include "tarvex/simulation/stepping/run_step_bounds.hpp"
#include "tarvex/simulation/stepping/switching_profile.hpp"

namespace tarvex::v1 {

namespace {

// After stopping at an edge a run restarts a micro step past it (at most a thousandth of
// the shortest piece, RunStepBounds::restart_step), so the next edge must lie that much
// further on: one hundredth leaves room for it and for the rounding of the edge times.
constexpr double restart_room = 1.01;

}  // namespace

double shortest_breakpoint_piece(const SimulationOptions& options) {
    if (variable_stepping_in_effect(options)) {
        return RunStepBounds::for_run(options, options.timestep_config, true).dt_floor;
    }
    return minimum_split_step(options, FixedStepGrid::start(options).h);
}

std::string unfollowable_source(const Circuit& circuit, const SimulationOptions& options) {
    if (!options.enable_events || !(options.tstop > options.tstart)) {
        return {};
    }
    // No step ends closer to its start than the rounding of the run's times either: far
    // from t = 0 the tolerance within which an edge counts as reached is the limit.
    const double shortest_step = shortest_breakpoint_piece(options);
    const double farthest = std::max(std::abs(options.tstart), std::abs(options.tstop));
    const double edge_tolerance = 1e-12 * farthest;
    const double piece = std::max(shortest_step, edge_tolerance);
    const auto refusal = [&](const std::string& name, double spacing, bool sampled_block) -> std::string {
        if (!(spacing > 0.0 && spacing <= restart_room * piece)) {
            return {};
        }
        std::ostringstream text;
        text << (sampled_block ? "Block '" : "Source '") << name << "' has " << (sampled_block ? "samples " : "edges ")
             << spacing << " s apart, too close for ";
        if (edge_tolerance > shortest_step) {
            text << "the edge tolerance at t = " << farthest << " s (" << piece << " s)";
        } else {
            text << "the shortest step this run can take (" << piece << " s)";
        }
        text << ": they cannot be followed";
        return text.str();
    };
    for (const DeviceVariant& device : circuit.devices) {
        if (std::string text = refusal(device_name(device), edge_spacing(device), false); !text.empty()) {
            return text;
        }
    }
    const double control_sample_period = effective_control_sample_time(options, circuit);
    for (const VirtualComponent& component : circuit.virtual_components()) {
        const double spacing = edge_spacing(component, control_sample_period);
        if (std::string text = refusal(component.name, spacing, is_sampled_block(component)); !text.empty()) {
            return text;
        }
    }
    return {};
}

}  // namespace tarvex::v1
