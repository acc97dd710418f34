#pragma once

#include <cstddef>
#include <vector>

namespace tarvex::v1 {

// A step of a variable run: where it ended and the BDF order it was taken at (2 without
// order control).
struct PlannedStep {
    double end = 0.0;  // s
    int order = 2;
};

// The steps a variable run took, to be taken again by a later run over the same window:
// that run ends its steps where these ended, at their orders, instead of where its own
// error control would, so that its end state follows its start state smoothly. A step the
// later run must still end elsewhere (on a commutation it meets at another instant, a
// retry after a failed solve) goes on to the next planned end.
class StepPlan {
public:
    void clear() { steps.clear(); }
    bool empty() const { return steps.empty(); }
    std::size_t size() const { return steps.size(); }
    // Appended in the order the steps were accepted, so the ends increase.
    void record(double end, int order) { steps.push_back({end, order}); }
    // The first planned step that ends more than reach past t: a planned end closer than
    // that would leave a sliver of a step. Null past the last.
    const PlannedStep* next_after(double t, double reach) const;

private:
    std::vector<PlannedStep> steps;
};

}  // namespace tarvex::v1
