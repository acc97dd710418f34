#pragma once

#include <algorithm>

namespace tarvex::v1 {

// An exact match is 0 whatever the tolerance: a zero tolerance gives no 0 / 0.
inline double error_ratio(double err, double tolerance) { return err == 0.0 ? 0.0 : err / tolerance; }

// value within [low, high], the lower bound winning when the bounds cross.
template <typename T>
T clamp_low_first(T value, T low, T high) {
    return value < low ? low : std::min(value, high);
}

}  // namespace tarvex::v1
