/*
 * Derives a run's step bounds once from the options and controller, then shapes wanted steps from
 * them; the other methods read only fields for_run fills.
 */
#include "tarvex/simulation/stepping/run_step_bounds.hpp"

#include <algorithm>
#include <cmath>

#include "tarvex/core/time_axis.hpp"

#include "tarvex/simulation/stepping/step_control_math.hpp"

namespace tarvex::v1 {

RunStepBounds RunStepBounds::for_run(const SimulationOptions& options, const AdvancedTimestepConfig& controller,
                                     bool variable_mode) {
    RunStepBounds bounds;
    // The 1e-18 bound keeps the floor positive when dt_min is zero or negative.
    bounds.asked_floor = std::max(options.dt_min, 1e-18);
    // Far from zero a step shorter than the time axis' unit there would not move time.
    bounds.dt_floor = std::max(bounds.asked_floor,
                               time_axis_unit(std::max(std::abs(options.tstart), std::abs(options.tstop))));
    // Never below the floor, so the clamps' bounds stay ordered.
    bounds.dt_ceiling = std::max(bounds.dt_floor, options.dt_max);
    if (variable_mode) {
        bounds.shrink_limit = std::clamp(controller.shrink_factor, 0.05, 1.0);
        bounds.growth_limit = std::max(controller.growth_factor, 1.0);
    }
    bounds.t_stop = options.tstop;
    bounds.nominal_dt = std::abs(options.dt);
    bounds.axis_rounding = time_axis_rounding(options.tstart, options.tstop, 4.0);
    return bounds;
}

double RunStepBounds::clamp_variable_step(double dt, double t) const {
    const double c = clamp_low_first(dt, dt_floor, dt_ceiling);
    // At t 0.9 with t_stop 1, a step of 0.2 becomes 0.1, even below the floor.
    return t + c > t_stop ? t_stop - t : c;
}

double RunStepBounds::split_step(double dt) const {
    // Nominal 1e-6 and dt 1e-5 with a tiny floor and rounding give max(1e-10, 1e-8) = 1e-8.
    return std::max({dt_floor, std::max(nominal_dt * 1e-4, 1e-12), 1e-3 * std::max(std::abs(dt), dt_floor),
                     axis_rounding});
}

double RunStepBounds::restart_step(double dt) const {
    const double h = std::min(1e-6 * dt, 1e-3 * asked_floor);
    return h > 0.0 && h < 1e-3 * dt ? h : 0.0;
}

double RunStepBounds::probe_step(double dt, double room) const {
    const double h = std::min(1e-4 * dt, 1e-3 * room);
    // Zero unless both dt and room are positive.
    return h > 0.0 && h <= dt ? h : 0.0;
}

}  // namespace tarvex::v1
