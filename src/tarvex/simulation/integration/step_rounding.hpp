#pragma once

namespace tarvex::v1 {

// How much of a step's length the rounding of its end (or of the half step that judges it)
// may leave unheld (held_step). A grid's points come from their index, so a kept length moves
// no point by more than one rounding, however many steps there are; times reached by adding
// steps up (variable steps) carry each kept rounding on, and a billionth of each step leaves
// the run at most a billionth of its span off.
inline constexpr double grid_kept_rounding = 1e-6;
inline constexpr double sum_kept_rounding = 1e-9;

}  // namespace tarvex::v1
