#pragma once

#include "tarvex/simulation/services/step_records.hpp"
#include "tarvex/simulation/services/transient_services.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1 {

// The rules by which every transient that steps over a circuit's sources (the simulator's
// loop and the module-level shared-buffer run) meets their breakpoints.

// RunStepBounds::split_step of a run on these options.
double minimum_split_step(const SimulationOptions& options, double dt);

// Where the first source edge after the start of an attempt lies against it.
struct StepBreakpoint {
    double time = 0.0;      // the edge
    double distance = 0.0;  // from the attempt's start to time
    bool inside = false;    // within the attempt, short of its end's own
    bool at_end = false;    // on the attempt's end, within the scheduler's tolerance either side
};

// The first edge the scheduler gives after the start of the attempt of attempt.dt from
// attempt.time, looking past its end (past the run's end too). Nothing is looked for with
// breakpoints off.
StepBreakpoint find_step_breakpoint(EventSchedulerService& scheduler, const SimulationOptions& options,
                                    const StepAttemptContext& attempt);

}  // namespace tarvex::v1
