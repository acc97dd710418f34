#pragma once

#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1 {

// Macro grid of a fixed-step run: steps end on the points tstart + k * h (and tstop);
// calendar clips, event splits and recovery may cut a macro interval into sub-steps but
// never step past its grid point. Default-constructed it is the inactive grid of a
// variable-step run.
struct FixedStepGrid {
    // The grid of a fixed-step run starting at options.tstart.
    static FixedStepGrid start(const SimulationOptions& options);

    // Moves next_point past t (within grid_tolerance) and clears the sub-step count when it moves.
    void advance(double t);
    // Step from t towards the next grid point, at most max(cap, dt_min); never negative.
    double step_from(double t, double cap);
    // Bookkeeping after an accepted or held step ending at t; true when an output sample is due.
    bool finish_step(double t);
    double grid_tolerance() const;

    bool active = false;
    double t_stop = 0.0;
    double dt_min = 0.0;
    double h = 0.0;
    double next_point = 0.0;
    int substep_budget = 1;
    int recovery_budget = 1;
    int substeps = 0;
    int recoveries = 0;
};

}  // namespace tarvex::v1
