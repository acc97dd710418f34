#include "tarvex/simulation/services/step_breakpoints.hpp"

#include "tarvex/simulation/stepping/run_step_bounds.hpp"

#include <algorithm>
#include <cmath>

namespace tarvex::v1 {

double minimum_split_step(const SimulationOptions& options, double dt) {
    return RunStepBounds::for_run(options, options.timestep_config, false).split_step(dt);
}

StepBreakpoint find_step_breakpoint(EventSchedulerService& scheduler, const SimulationOptions& options,
                                    const StepAttemptContext& attempt) {
    StepBreakpoint found;
    const double t = attempt.time;
    const double dt = attempt.dt;
    if (!options.enable_events || !(dt > 1.01 * options.dt_min)) {
        return found;
    }
    const double min_step = minimum_split_step(options, dt);
    // A breakpoint up to min_step past the attempt's end is the attempt's own: its grid point
    // takes it as reached. Otherwise the next step would start less than the smallest split
    // before it, which it could not end on, and would run past it with its drivers
    // unswitched. The search looks further, and past the run's end as well: a search cut at
    // the run's end would take that end for a breakpoint.
    StepAttemptContext probe = attempt;
    probe.target_time = t + dt + 2.0 * min_step;
    found.time = scheduler.clip_step_end(probe, probe.target_time);
    const double nd = found.time - t;
    found.distance = nd;
    found.inside = min_step < nd && nd < 0.999 * dt;
    found.at_end = nd > 0.0 && !found.inside && 0.999 * dt <= nd && nd <= dt + min_step;
    return found;
}

}  // namespace tarvex::v1
