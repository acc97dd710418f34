#include "tarvex/simulation/stepping/fixed_step_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvex::v1 {

namespace {

// max(retries, floor) + extra, saturated: a retry count at the int limit (a netlist asking
// for unlimited retries) would otherwise overflow the sum.
int retry_budget(int retries, int floor, int extra) {
    const long long budget = static_cast<long long>(std::max(retries, floor)) + extra;
    return static_cast<int>(std::min<long long>(budget, std::numeric_limits<int>::max()));
}

}  // namespace

FixedStepGrid FixedStepGrid::start(const SimulationOptions& options) {
    FixedStepGrid grid;
    const double t = options.tstart;
    grid.active = true;
    grid.t_stop = options.tstop;
    grid.dt_min = options.dt_min;
    grid.h = std::max(options.dt, options.dt_min);
    const double first = std::min(t + grid.h, grid.t_stop);
    grid.next_point = first > t ? first : grid.t_stop;
    grid.substep_budget = retry_budget(options.max_step_retries, 0, 4);
    grid.recovery_budget = retry_budget(options.max_step_retries, 2, 6);
    grid.advance(t);
    return grid;
}

double FixedStepGrid::grid_tolerance() const { return std::max(1e-3 * dt_min, 1e-15); }

void FixedStepGrid::advance(double t) {
    const double tolerance = grid_tolerance();
    if (!(next_point < t_stop && next_point - tolerance <= t)) {
        return;
    }
    substeps = 0;
    while (next_point < t_stop && next_point - tolerance <= t) {
        const double next = std::min(next_point + h, t_stop);
        if (!(next > next_point)) {
            // h is below the resolution of the time axis here: the remaining points cannot
            // be told apart, so the interval runs to t_stop instead of looping forever.
            next_point = t_stop;
            break;
        }
        next_point = next;
    }
}

double FixedStepGrid::step_from(double t, double cap) {
    advance(t);
    cap = std::max(cap, dt_min);
    const double to_point = std::min(next_point, t_stop) - t;
    double step;
    if (to_point <= 0.1 * dt_min) {
        const double remaining = t_stop - t;
        step = remaining > 0.0 ? std::min(remaining, cap) : 0.0;
    } else {
        step = std::min(to_point, cap);
        // The distance to the next point differs from the cap by the rounding of the time
        // axis alone: the cap itself then lands on that point (next_point was reached by
        // adding it too), and every step of an undisturbed grid has one bit pattern, so a
        // linear circuit's Jacobian, and its factorisation, stay the same from step to step.
        const double axis_rounding = 4.0 * std::numeric_limits<double>::epsilon() * std::max(std::abs(t), std::abs(next_point));
        if (std::abs(to_point - cap) <= axis_rounding) {
            step = cap;
        }
    }
    return std::max(step, 0.0);
}

bool FixedStepGrid::finish_step(double t) {
    recoveries = 0;
    if (t < next_point - grid_tolerance()) {
        if (std::abs(t - t_stop) <= 1e-12 * std::max({std::abs(t), 1.0, std::abs(t_stop)})) {
            return true;
        }
        ++substeps;
        return false;
    }
    advance(t);
    return true;
}

}  // namespace tarvex::v1
