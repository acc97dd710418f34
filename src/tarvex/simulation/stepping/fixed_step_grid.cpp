#include "tarvex/simulation/stepping/fixed_step_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvex::v1 {

namespace {

// Saturated: unlimited retries (the int limit) would overflow the sum.
int retry_budget(int retries, int floor, int extra) {
    const long long budget = static_cast<long long>(std::max(retries, floor)) + extra;
    return static_cast<int>(std::min<long long>(budget, std::numeric_limits<int>::max()));
}

// Two times meant as one may differ by a few roundings, at tstart's magnitude as well.
double axis_rounding(double t_start, double a, double b, double ulps) {
    return ulps * std::numeric_limits<double>::epsilon() * std::max({std::abs(t_start), std::abs(a), std::abs(b)});
}

}  // namespace

FixedStepGrid FixedStepGrid::start(const SimulationOptions& options) {
    FixedStepGrid grid;
    const double t = options.tstart;
    grid.active = true;
    grid.t_start = t;
    grid.t_stop = options.tstop;
    grid.dt_min = options.dt_min;
    grid.h = std::max(options.dt, options.dt_min);
    grid.next_index = 1;
    const double first = grid.point(1);
    grid.next_point = first > t ? first : grid.t_stop;
    grid.substep_budget = retry_budget(options.max_step_retries, 0, 4);
    grid.recovery_budget = retry_budget(options.max_step_retries, 2, 6);
    grid.advance(t);
    return grid;
}

double FixedStepGrid::grid_tolerance() const { return std::max(1e-3 * dt_min, 1e-15); }

double FixedStepGrid::point(std::int64_t k) const {
    const double p = t_start + static_cast<double>(k) * h;
    // tstart + n * h and a tstop meant to be on the grid can differ by the rounding of both.
    const double slack = std::max(grid_tolerance(), axis_rounding(t_start, p, 0.0, 8.0));
    return p < t_stop - slack ? p : t_stop;
}

void FixedStepGrid::advance(double t) {
    const double tolerance = grid_tolerance();
    if (!(next_point < t_stop && next_point - tolerance <= t)) {
        return;
    }
    substeps = 0;
    // A tiny step leaves countless points behind t: jump by index rather than walk.
    const double behind = (t + tolerance - t_start) / h;
    if (behind > static_cast<double>(next_index) + 2.0) {
        if (!(behind < 0x1p62)) {
            next_point = t_stop;
            return;
        }
        next_index = static_cast<std::int64_t>(behind) - 1;
        next_point = point(next_index);
    }
    while (next_point < t_stop && next_point - tolerance <= t) {
        const double next = point(next_index + 1);
        if (!(next > next_point)) {
            // h is below the axis' resolution here: run to t_stop instead of looping forever.
            next_point = t_stop;
            break;
        }
        ++next_index;
        next_point = next;
    }
}

double FixedStepGrid::step_from(double t, double cap) {
    advance(t);
    cap = std::max(cap, dt_min);
    // A sliver an edge leaves before a point is a step of its own: stepping over would lose the sample.
    const double to_point = std::min(next_point, t_stop) - t;
    double step = std::min(to_point, cap);
    // Off by rounding alone: the cap itself, so steps share one bit pattern and a linear
    // circuit keeps its factorisation.
    if (std::abs(to_point - cap) <= axis_rounding(t_start, t, next_point, 4.0)) {
        step = cap;
    }
    return std::max(step, 0.0);
}

double FixedStepGrid::step_end(double t, double step) const {
    const double end = t + step;
    // A step that step_from snapped to h lands within a few roundings of the point.
    const bool on_point = std::abs(end - next_point) <= axis_rounding(t_start, t, end, 8.0);
    return on_point ? next_point : end;
}

bool FixedStepGrid::reached_stop(double t) const { return !(t < t_stop - grid_tolerance()); }

bool FixedStepGrid::finish_step(double t) {
    recoveries = 0;
    if (t < next_point - grid_tolerance()) {
        ++substeps;
        return false;
    }
    advance(t);
    return true;
}

}  // namespace tarvex::v1
