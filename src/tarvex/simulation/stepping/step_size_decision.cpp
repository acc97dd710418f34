#include "tarvex/simulation/stepping/step_size_decision.hpp"

#include <algorithm>
#include <cmath>

#include "tarvex/core/time_axis.hpp"

#include "tarvex/simulation/stepping/step_control_math.hpp"

namespace tarvex::v1 {

namespace {

// A ratio r growing as dt^k asks for r^(-1/k) of the step, not below a tenth in one go.
constexpr double retry_safety = 0.9;
constexpr double deepest_retry_cut = 0.1;

}  // namespace

StepSizeDecision decide_variable_step(const SolvedStep& step, AdvancedTimestepController& controller,
                                      const RunStepBounds& bounds) {
    StepSizeDecision decision;
    if (step.err < 0.0 || std::isnan(step.err)) {
        decision.next_dt = step.dt;
        return decision;
    }
    if (std::isinf(step.err)) {
        decision.next_dt = bounds.clamp_variable_step(step.dt, step.t);
        return decision;
    }
    const TimestepProposal proposal = controller.compute(step.err, step.newton_iterations, step.error_power - 1);
    const double a = clamp_low_first(step.dt, bounds.dt_floor, bounds.dt_ceiling);
    const double lo = std::max(bounds.shrink_limit * a, bounds.dt_floor);
    const double hi = std::min(bounds.growth_limit * a, bounds.dt_ceiling);
    double dt_next = clamp_low_first(proposal.dt, lo, hi);
    if (proposal.accepted) {
        decision.next_dt = dt_next;
        return decision;
    }
    if (step.err > 1.0) {
        // The controller shrinks its own step by fixed factors; the retry must also be as much
        // shorter than the step it repeats as the error asks.
        const double needed = retry_safety * a * std::pow(step.err, -1.0 / std::max(step.error_power, 1));
        dt_next = std::min(dt_next, std::max(needed, std::max(deepest_retry_cut * a, bounds.dt_floor)));
    }
    // Only a step at the floor (or as short as one from its start can be) cannot be retried
    // shorter; far from zero the axis may hold a floor step a unit longer.
    if (step.dt <= 1.001 * std::max(bounds.dt_floor, step.shortest_dt) + time_axis_unit(step.t + step.dt)) {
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
