#pragma once

#include <algorithm>

namespace tarvex::v1 {

// The electrothermal scale as the stamps apply it: a device's conductances are divided by
// it, within [0.05, 4] (a hotter device conducts less).
inline double applied_thermal_scale(double scale) { return std::max(std::clamp(scale, 0.05, 4.0), 0.05); }

}  // namespace tarvex::v1
