#pragma once

namespace tarvex::v1 {

// How much of a step its end's rounding may leave unheld (held_step): grid points never
// accumulate it, while summed variable steps keep the run within a billionth of its span.
inline constexpr double grid_kept_rounding = 1e-6;
inline constexpr double sum_kept_rounding = 1e-9;

}  // namespace tarvex::v1
