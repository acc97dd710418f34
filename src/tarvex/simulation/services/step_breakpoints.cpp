#include "tarvex/simulation/services/step_breakpoints.hpp"

#include "tarvex/simulation/stepping/run_step_bounds.hpp"

#include <algorithm>
#include <cmath>

#include "tarvex/core/edge_search.hpp"

namespace tarvex::v1 {

double minimum_split_step(const SimulationOptions& options, double dt) {
    return RunStepBounds::for_run(options, options.timestep_config, false).split_step(dt);
}

StepBreakpoint find_step_breakpoint(EventSchedulerService& scheduler, const SimulationOptions& options,
                                    const StepAttemptContext& attempt) {
    StepBreakpoint found;
    const double t = attempt.time;
    const double dt = attempt.dt;
    if (!options.enable_events || !(dt > 0.0)) {
        return found;
    }
    // The search looks past the attempt's end, and past the run's end as well: a search cut
    // at the run's end would take that end for a breakpoint.
    StepAttemptContext probe = attempt;
    probe.target_time = t + 2.0 * dt;
    const ScheduledStepEnd next = scheduler.scheduled_step_end(probe, probe.target_time);
    if (next.kind != StepEndKind::edge) {
        return found;
    }
    const double end = t + dt;
    found.time = next.time;
    found.distance = next.time - t;
    // Close to the attempt's end the breakpoint is the end's own, on either side: the
    // sources' levels there count it as reached (Circuit::source_edge_floor), and one past it
    // by more is found by the search from the end.
    found.at_end = std::abs(next.time - end) <= edge_at_step_end * edge_search_tolerance(attempt.dt_min, end);
    found.inside = !found.at_end && next.time < end;
    return found;
}

}  // namespace tarvex::v1
