#include "tarvex/solvers/dc/dc_config.hpp"

#include <cmath>
#include <limits>

namespace tarvex::v1 {

int GminConfig::required_steps() const {
    if (initial_gmin <= final_gmin) {
        return 1;
    }
    const double steps = std::ceil(std::log(initial_gmin / final_gmin) / std::log(reduction_factor));
    // A factor at or below 1 never reaches final_gmin; the stepper stops at max_steps then.
    if (!(reduction_factor > 1.0) || !std::isfinite(steps)) {
        return max_steps;
    }
    // A factor barely above 1 needs more steps than an int holds; converting such a count
    // is undefined, so it saturates.
    constexpr int most = std::numeric_limits<int>::max();
    return steps >= static_cast<double>(most) ? most : static_cast<int>(steps);
}

}  // namespace tarvex::v1
