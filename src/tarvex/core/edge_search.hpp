#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvex/core/time_axis.hpp"

namespace tarvex::v1 {

// Within this of t, two instants are one: a thousandth of the run's smallest step h, never
// below the round-off of t. Up to 1 s the round-off is taken as a relative 1e-12; beyond, it
// is the time axis' own rounding there: a relative 1e-12 would span a microsecond at 1e6 s
// and pass over the edges and sample instants that lie within it. Every search for an edge
// from t and the scheduler that takes the earliest answer count an edge within it after t as
// passed, and within a run the sources' levels at t do too (Circuit::source_edge_floor).
inline double edge_search_tolerance(double h, double t) {
    const double magnitude = std::abs(t);
    const double rounding = magnitude <= 1.0 ? 1e-12 * magnitude : std::max(1e-12, time_axis_rounding(t, t));
    return std::max(1e-3 * std::max(std::abs(h), 1e-15), rounding);
}

// A step's end and an edge within this many search tolerances of it, on either side, are one
// instant, the end's own: more than the search from the end counts as passed, so that every
// edge past it is either the end's or found by the next step.
inline constexpr double edge_at_step_end = 2.0;
// A step that ends on an edge reads the sources' levels before the edges within this many
// search tolerances: more than edge_at_step_end, so that the level and the end the scheduler
// placed agree whatever the roundings of each.
inline constexpr double edge_before_step_end = 4.0;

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
