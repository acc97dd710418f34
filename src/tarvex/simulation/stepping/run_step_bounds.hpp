#pragma once

#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/stepping/timestep_config.hpp"

namespace tarvex::v1 {

// A run's one step floor and every length derived from it, computed once: the loop reads its
// floor here, not from the options.
struct RunStepBounds {
    // A fixed-step run's shrink and growth limits are 0.5 and 2, a variable run's the controller's.
    static RunStepBounds for_run(const SimulationOptions& options, const AdvancedTimestepConfig& controller,
                                 bool variable_mode);

    // dt within [dt_floor, dt_ceiling], shortened to end at t_stop.
    double clamp_variable_step(double dt, double t) const;
    // The backward-Euler micro step restarting integration before a step of dt: a millionth of
    // it and far below the options' floor, so the step keeps nearly all its length. 0 when dt
    // is too short to hold one.
    double restart_step(double dt) const;
    // A backward-Euler probe just past a discontinuity: at most a ten-thousandth of the step and
    // a thousandth of the room, so it sees the sources as the step will, yet long enough that
    // the capacitor currents it gives stand far above the voltages' rounding (a femtosecond
    // step's carried 1e-7 of a voltage into the next as run-to-run noise). 0 without room.
    double probe_step(double dt, double room) const;

    // The shortest piece a breakpoint or threshold crossing may cut a step to: one closer to
    // the step's start is crossed. Never below a few units of the time axis, which far from
    // zero cannot tell a breakpoint from a step's end (the scheduler's tolerance is two).
    double split_step(double dt) const;
    // How close a generator's edge is placed to its crossing: the scheduler's tolerance for
    // taking two instants as one.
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
