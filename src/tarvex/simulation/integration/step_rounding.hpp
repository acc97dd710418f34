#pragma once

namespace tarvex::v1 {

// How much of a step the rounding of its end may leave unheld (held_step). Grid points come
// from their index, so a kept length moves none by more than one rounding; variable steps add
// up, and a billionth of each leaves the run at most a billionth of its span off.
inline constexpr double grid_kept_rounding = 1e-6;
inline constexpr double sum_kept_rounding = 1e-9;

}  // namespace tarvex::v1
