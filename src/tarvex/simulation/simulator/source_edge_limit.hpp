#pragma once

#include <string>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1 {

// The shortest piece a run of these options may cut a step into at a source breakpoint:
// the step floor of variable stepping, the minimum split of the macro step on the fixed grid.
double shortest_breakpoint_piece(const SimulationOptions& options);

// Why a run of these options on circuit cannot follow one of its periodic sources, or
// empty. With source breakpoints on, a run ends its steps on every edge it can, but no
// piece of a step is shorter than the shortest piece, nor, far from t = 0, than the
// tolerance within which the run counts an edge as reached (the message names which of the
// two limits): a PWM source whose on- or off-time, or a repeating pulse whose time at or
// away from its initial level, is no longer than that (the period, for a PWM whose duty
// comes from a callback), or a pwm_generator whose carrier window is (its period, when its
// duty follows a channel or an input), puts edges closer together than the steps can end
// on, and the run would see the source only where the steps happen to end in its period.
// So does a sampled block (a PI or PID controller at the control sample time, a
// sample_hold) whose period is that short: the steps end on its instants too. Checked
// before a run starts, by every entry point.
std::string unfollowable_source(const Circuit& circuit, const SimulationOptions& options);

}  // namespace tarvex::v1
