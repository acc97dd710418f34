/*
 * Scans the temperature series once to find the peak, its time and the mean.
 */
#include "tarvex/simulation/thermal/thermal_result.hpp"

#include <cstddef>
#include <limits>

namespace tarvex::v1 {

void ThermalResult::compute_stats() {
    if (temperatures.empty()) {
        return;
    }
    std::size_t peak = 0;
    double sum = 0.0;
    for (std::size_t i = 0; i < temperatures.size(); ++i) {
        // The strict comparison keeps the first of equal peaks; for example, 30, 40, 40 gives
        // index 1.
        if (temperatures[i] > temperatures[peak]) {
            peak = i;
        }
        sum += temperatures[i];
    }
    T_max = temperatures[peak];
    t_max = peak < times.size() ? times[peak] : std::numeric_limits<double>::quiet_NaN();
    T_avg = sum / static_cast<double>(temperatures.size());
}

}  // namespace tarvex::v1
