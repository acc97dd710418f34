#include "tarvex/simulation/stepping/run_step_bounds.hpp"

#include <algorithm>

#include "tarvex/simulation/stepping/step_control_math.hpp"

namespace tarvex::v1 {

RunStepBounds RunStepBounds::for_run(const SimulationOptions& options, const AdvancedTimestepConfig& controller,
                                     bool variable_mode) {
    RunStepBounds bounds;
    bounds.dt_floor = std::max(options.dt_min, 1e-18);
    bounds.dt_ceiling = std::max(bounds.dt_floor, options.dt_max);
    if (variable_mode) {
        bounds.shrink_limit = std::clamp(controller.shrink_factor, 0.05, 1.0);
        bounds.growth_limit = std::max(controller.growth_factor, 1.0);
    }
    bounds.t_stop = options.tstop;
    return bounds;
}

double RunStepBounds::clamp_variable_step(double dt, double t) const {
    const double c = clamp_low_first(dt, dt_floor, dt_ceiling);
    return t + c > t_stop ? t_stop - t : c;
}

double RunStepBounds::restart_step(double dt) const {
    const double h = std::min(1e-6 * dt, 1e-3 * dt_floor);
    return h > 0.0 && h < 1e-3 * dt ? h : 0.0;
}

double RunStepBounds::probe_step(double dt, double room) const {
    const double h = std::min(1e-4 * dt, 1e-3 * room);
    return h > 0.0 && h <= dt ? h : 0.0;
}

}  // namespace tarvex::v1
