#pragma once

#include <cstdint>

#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1 {

// Steps end on tstart + k * h and tstop, sub-steps never past a point. Points come from their
// index, so no rounding accumulates; one within tolerance of tstop is tstop, leaving no sliver.
struct FixedStepGrid {
    // The grid of a fixed-step run starting at options.tstart.
    static FixedStepGrid start(const SimulationOptions& options);

    // Moves next_point past t (within grid_tolerance) and clears the sub-step count when it moves.
    void advance(double t);
    // Step from t towards the next grid point, at most max(cap, dt_min); never negative.
    double step_from(double t, double cap);
    // next_point when reached up to rounding: times stay on the grid, the last ends on tstop.
    double step_end(double t, double step) const;
    // Bookkeeping after an accepted or held step ending at t; true at a grid point or tstop.
    bool finish_step(double t);
    bool reached_stop(double t) const;  // within the grid tolerance
    double grid_tolerance() const;
    // Grid point k: tstart + k * h, or tstop from the last point on.
    double point(std::int64_t k) const;

    bool active = false;
    double t_start = 0.0;
    double t_stop = 0.0;
    double dt_min = 0.0;
    double h = 0.0;
    double next_point = 0.0;
    std::int64_t next_index = 0;
    int substep_budget = 1;
    int recovery_budget = 1;
    int substeps = 0;
    int recoveries = 0;
};

}  // namespace tarvex::v1
