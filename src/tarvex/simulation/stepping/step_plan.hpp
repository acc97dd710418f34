#pragma once

#include <cstddef>
#include <vector>

namespace tarvex::v1 {

// Where a variable step ended, and its BDF order (2 without order control).
struct PlannedStep {
    double end = 0.0;  // s
    int order = 2;
};

// A variable run's steps, taken again by a later run over the same window instead of its own
// error control's, so its end state follows its start smoothly. A step it must end elsewhere
// (a commutation at another instant, a retry) goes on to the next planned end.
class StepPlan {
public:
    void clear() { steps.clear(); }
    bool empty() const { return steps.empty(); }
    std::size_t size() const { return steps.size(); }
    // In acceptance order, so the ends increase.
    void record(double end, int order) { steps.push_back({end, order}); }
    // The first ending more than reach past t (a closer end leaves a sliver); null past the last.
    const PlannedStep* next_after(double t, double reach) const;

private:
    std::vector<PlannedStep> steps;
};

}  // namespace tarvex::v1
