/*
 * Finds the planned step after a given time by binary search over the recorded, increasing ends.
 */
#include "tarvex/simulation/stepping/step_plan.hpp"

#include <algorithm>

namespace tarvex::v1 {

const PlannedStep* StepPlan::next_after(double t, double reach) const {
    const double from = t + reach;
    // upper_bound skips an end exactly at t + reach.
    const auto next = std::upper_bound(steps.begin(), steps.end(), from,
                                       [](double time, const PlannedStep& step) { return time < step.end; });
    return next != steps.end() ? &*next : nullptr;
}

}  // namespace tarvex::v1
