#pragma once

#include <cmath>
#include <limits>

namespace tarvex::v1 {

// Where the end of a step is looked for: every source answers with its earliest edge (or
// sample instant) c with t + tol < c <= end + tol, so that an edge within the tolerance after
// t counts as passed and one within it past end as reached.
struct EdgeSearch {
    // The answer of a source with no edge in the search.
    static constexpr double none = std::numeric_limits<double>::infinity();

    double t = 0.0;
    double end = 0.0;
    double tol = 0.0;
    // The smallest step of the run: the tolerance pwm_edge_times works with grows with it.
    double dt_min = 0.0;
    // The end of the step being placed, where its solve reads the sources anyway.
    double step_end = 0.0;

    bool admits(double c) const { return std::isfinite(c) && c <= end + tol && c > t + tol; }
    // c when the search admits it and it comes before best, else best: on a tie the first
    // found stays.
    double earlier(double best, double c) const { return admits(c) && c < best ? c : best; }
};

}  // namespace tarvex::v1
