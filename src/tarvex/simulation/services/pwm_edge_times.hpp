#pragma once

#include <optional>
#include <span>

namespace tarvex::v1 {

// The first time after t, and not past end, at which a source of period T passes one of
// the offsets within its period (shifted earlier by shift); h sets the time tolerance.
// None when T is not positive and finite or no edge lies in (t, end].
std::optional<double> pwm_edge_times(double t, double end, double h, double period, double shift,
                                     std::span<const double> offsets);

}  // namespace tarvex::v1
