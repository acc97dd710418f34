#include "tarvex/simulation/services/step_breakpoints.hpp"

#include <algorithm>
#include <cmath>

namespace tarvex::v1 {

double minimum_split_step(const SimulationOptions& options, double dt) {
    return std::max({options.dt_min, std::max(std::abs(options.dt) * 1e-4, 1e-12),
                     1e-3 * std::max(std::abs(dt), options.dt_min)});
}

StepBreakpoint find_step_breakpoint(EventSchedulerService& scheduler, const SimulationOptions& options,
                                    const StepAttemptContext& attempt, double run_end) {
    StepBreakpoint found;
    const double t = attempt.time;
    const double dt = attempt.dt;
    if (!options.enable_events || !(dt > 1.01 * options.dt_min)) {
        return found;
    }
    const double min_step = minimum_split_step(options, dt);
    StepAttemptContext probe = attempt;
    probe.target_time = std::min(t + dt + min_step, run_end);
    found.time = scheduler.clip_step_end(probe, probe.target_time);
    const double nd = found.time - t;
    found.distance = nd;
    found.inside = min_step < nd && nd < 0.999 * dt;
    found.at_end = nd > 0.0 && !found.inside && 0.999 * dt <= nd && nd <= dt + std::max(0.5 * min_step, 1e-15);
    return found;
}

}  // namespace tarvex::v1
