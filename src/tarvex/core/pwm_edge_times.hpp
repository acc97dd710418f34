#pragma once

#include <optional>
#include <span>

namespace tarvex::v1 {

// The first time after t, and not past end, at which a source of period T passes one of
// the offsets within its period (shifted earlier by shift). Its tolerance is
// edge_search_tolerance(h, t): it skips an edge within it after t and keeps one of two
// offsets closer than it. None when T is not positive and finite or no edge lies in (t, end].
std::optional<double> pwm_edge_times(double t, double end, double h, double period, double shift,
                                     std::span<const double> offsets);

// Where a PWM source of this period and dead time turns off within its period at a fixed
// duty (taken within [0, 1]): its on time, in [0, period].
double pwm_turn_off_offset(double duty, double dead_time, double period);

}  // namespace tarvex::v1
