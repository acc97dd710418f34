#pragma once

#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/stepping/timestep_config.hpp"

namespace tarvex::v1 {

// The step policy of one transient run, computed once from the options and the step-size
// controller's settings: the run's one step floor and every length derived from it. The loop
// reads its floor here (dt_floor), not from the options.
struct RunStepBounds {
    // variable_mode selects the controller-derived shrink and growth limits; a fixed-step
    // run uses 0.5 and 2.
    static RunStepBounds for_run(const SimulationOptions& options, const AdvancedTimestepConfig& controller,
                                 bool variable_mode);

    // dt within [dt_floor, dt_ceiling], shortened to end at t_stop.
    double clamp_variable_step(double dt, double t) const;
    // The backward-Euler micro step that restarts integration at a discontinuity before a
    // step of dt: a millionth of the step and far below the options' floor (which far from
    // zero the axis may not show), so that the step keeps nearly all its length. 0 when dt is
    // too short to hold one.
    double restart_step(double dt) const;
    // A backward-Euler probe step that looks just past a discontinuity without the run moving
    // there, before a step of dt with room to the next breakpoint: a ten-thousandth of the
    // step, and a thousandth of the room at most, so that the probe sees the sources as the
    // step will. Long enough for its voltage changes to stand far above their rounding: the
    // capacitors' currents a restart's micro step leaves are its voltage changes over its
    // length, and a femtosecond step carried a rounding of 1e-7 of a voltage into a
    // microsecond step after it, a noise that differed between nearly equal runs, so that no
    // state reproduced itself over a period to better than that. 0 when there is no room.
    double probe_step(double dt, double room) const;

    // The shortest piece a source breakpoint or a threshold crossing may cut a step of dt
    // down to: a breakpoint closer than this to the step's start is crossed, not stopped at.
    // Never below a few units of the time axis at the run's times: far from zero a breakpoint
    // closer than that to a step's end cannot be told from it (the scheduler's tolerance is
    // two units), and two pieces must reach past it.
    double split_step(double dt) const;
    // How close to the crossing of its carrier and its input a generator's edge is placed: the
    // tolerance within which the event scheduler takes two instants for one.
    double edge_tolerance() const { return 1e-3 * dt_floor; }

    // The options' floor, max(dt_min, 1e-18); the run's is never below the axis' unit there.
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
