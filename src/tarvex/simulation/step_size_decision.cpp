/*
 * Turns one solved step's error estimate into the next step size and whether the step stands, for
 * variable-step runs. A missing error keeps the step size. Event-sensitive steps skip the
 * controller and either hold or double dt. Otherwise the controller's proposal is clamped to a
 * shrink/growth window around the current step. A rejection already at the minimum step is taken
 * anyway with error_flag and floor_accept set, rather than retried.
 */
#include "tarvex/simulation/step_size_decision.hpp"

#include <algorithm>
#include <cmath>

#include "tarvex/simulation/step_control_math.hpp"

namespace tarvex::v1 {

StepSizeDecision decide_variable_step(const SolvedStep& step, AdvancedTimestepController& controller,
                                      const RunStepBounds& bounds, const SimulationOptions& options) {
    StepSizeDecision decision;
    // A negative or NaN error means no estimate was made: dt is kept and the controller is not
    // called, so its history and counters stay as they were.
    if (step.err < 0.0 || std::isnan(step.err)) {
        decision.next_dt = step.dt;
        return decision;
    }
    if (step.event_sensitive) {
        decision.error_flag = step.err > options.timestep_config.error_tolerance;
        // A step that ends at an event keeps its size; any other doubles before the bounds apply,
        // e.g. 1e-6 becomes 2e-6.
        const double k = step.ends_at_event ? 1.0 : 2.0;
        const double next = clamp_low_first(k * step.dt, options.dt_min, options.dt_max);
        decision.next_dt = bounds.clamp_variable_step(next, step.t);
        return decision;
    }
    // An infinite error cannot feed the controller's power laws, so the step size is held within
    // the run's bounds.
    if (std::isinf(step.err)) {
        decision.next_dt = bounds.clamp_variable_step(step.dt, step.t);
        return decision;
    }
    const TimestepProposal proposal = controller.compute(step.err, step.newton_iterations, step.order);
    const double a = clamp_low_first(step.dt, bounds.dt_floor, bounds.dt_ceiling);
    // Example: dt 1e-3, shrink_limit 0.1 and growth_limit 2 give the window [1e-4, 2e-3], further
    // narrowed by dt_floor and dt_ceiling.
    const double lo = std::max(bounds.shrink_limit * a, bounds.dt_floor);
    const double hi = std::min(bounds.growth_limit * a, bounds.dt_ceiling);
    const double dt_next = clamp_low_first(proposal.dt, lo, hi);
    if (proposal.accepted) {
        decision.next_dt = dt_next;
        return decision;
    }
    // The 1.001 margin lets a proposal that rounds to just above dt_min count as being at the
    // floor, where a retry could not shrink any further.
    if (proposal.dt <= 1.001 * controller.config.dt_min || dt_next <= 1.001 * options.dt_min) {
        decision.error_flag = true;
        decision.floor_accept = true;
        decision.next_dt = dt_next;
        return decision;
    }
    decision.accepted = false;
    decision.next_dt = bounds.clamp_variable_step(dt_next, step.t);
    return decision;
}

}  // namespace tarvex::v1
