#pragma once

#include "tarvex/simulation/stepping/advanced_timestep_controller.hpp"
#include "tarvex/simulation/stepping/run_step_bounds.hpp"

namespace tarvex::v1 {

// A successfully solved variable step, as the step-size decision sees it.
struct SolvedStep {
    double t = 0.0;             // start of the step
    double dt = 0.0;            // its length
    double err = -1.0;          // local error as a ratio to its tolerance; negative or NaN = none
    int newton_iterations = 0;
    // The error ratio grows as dt^error_power: the acceptance's and the retry's one exponent.
    int error_power = 2;
    // When longer than the floor (0): a breakpoint within a floor and a split of t is reached
    // in one step, as none may stop short of it by less.
    double shortest_dt = 0.0;
};

struct StepSizeDecision {
    bool accepted = true;
    bool error_flag = false;
    bool floor_accept = false;  // a rejection accepted at the step floor
    double next_dt = 0.0;       // next proposal when accepted, size of the retry when rejected
};

// Within the run's shrink and growth limits; a rejected step is retried at least as short as
// its error asks. Steps without an estimate keep their size.
StepSizeDecision decide_variable_step(const SolvedStep& step, AdvancedTimestepController& controller,
                                      const RunStepBounds& bounds);

}  // namespace tarvex::v1
