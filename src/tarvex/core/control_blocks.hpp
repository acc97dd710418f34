#pragma once

#include <utility>
#include <vector>

#include "tarvex/core/virtual_component.hpp"

namespace tarvex::v1 {

using LookupPoints = std::vector<std::pair<double, double>>;

// Output limits of a control block. With rails set only "rail_low" (-15) and
// "rail_high" (15) count; otherwise the value passes unchanged unless one of
// "output_min", "output_max", "min", "max", "rail_low", "rail_high" is given. Swapped
// bounds are put back in order.
double clamp_control_output(const VirtualComponent& component, bool rails, double value);

// Drops points whose x is NaN, sorts by x (stably) and merges points whose x differ by
// less than 1e-15, the later y winning.
LookupPoints normalize_lookup_points(LookupPoints points);

// Table value at input over normalised points, by the component's metadata "mode":
// linear (default), "hold"/"step", or "nearest" (a tie goes to the lower point).
double evaluate_lookup_table(const VirtualComponent& component, const LookupPoints& points, double input);

}  // namespace tarvex::v1
