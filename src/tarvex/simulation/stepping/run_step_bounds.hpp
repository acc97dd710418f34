#pragma once

#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/stepping/timestep_config.hpp"

namespace tarvex::v1 {

// The run's one step floor and the lengths derived from it: read here, not from the options.
struct RunStepBounds {
    // A fixed-step run's shrink and growth limits are 0.5 and 2, a variable run's the controller's.
    static RunStepBounds for_run(const SimulationOptions& options, const AdvancedTimestepConfig& controller,
                                 bool variable_mode);

    // dt within [dt_floor, dt_ceiling], shortened to end at t_stop.
    double clamp_variable_step(double dt, double t) const;
    // The restart's micro step: a millionth of dt, far below the options' floor, so the step
    // keeps nearly all its length. 0 when dt is too short.
    double restart_step(double dt) const;
    // A probe just past a discontinuity: short enough to see the sources as the step will, long
    // enough that its capacitor currents stand far above rounding (a femtosecond one's was noise).
    double probe_step(double dt, double room) const;

    // The shortest piece: a breakpoint closer to the step's start is crossed. Never below a few
    // axis units, in which far from zero a breakpoint cannot be told from a step's end.
    double split_step(double dt) const;
    // How close a generator's edge is placed: the scheduler's tolerance for two instants as one.
    double edge_tolerance() const { return 1e-3 * dt_floor; }

    // max(dt_min, 1e-18); the run's floor is never below the axis' unit there.
    double asked_floor = 1e-18;
    double dt_floor = 1e-18;
    double dt_ceiling = 1e-18;
    double nominal_dt = 0.0;
    double axis_rounding = 0.0;  // four units of the time axis at the larger of tstart, tstop
    double shrink_limit = 0.5;
    double growth_limit = 2.0;
    double t_stop = 0.0;
};

}  // namespace tarvex::v1
