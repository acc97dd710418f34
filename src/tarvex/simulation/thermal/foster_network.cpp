/*
 * Evaluates a Foster network's step response per watt: each stage contributes Rth times (1 -
 * exp(-t/tau)), the network sums its stages, and Zth_curve samples that sum at evenly spaced
 * times.
 */
#include "tarvex/simulation/thermal/foster_network.hpp"

#include <cmath>

namespace tarvex::v1 {

double FosterStage::Zth(double t) const {
    if (t <= 0.0) {
        return 0.0;
    }
    return Rth * (1.0 - std::exp(-t / tau));
}

double FosterNetwork::Zth(double t) const {
    double sum = 0.0;
    if (t <= 0.0) {
        return sum;
    }
    for (const FosterStage& s : stages()) {
        sum += s.Zth(t);
    }
    return sum;
}

std::vector<std::pair<double, double>> FosterNetwork::Zth_curve(double t_start, double t_end,
                                                                std::size_t num_points) const {
    std::vector<std::pair<double, double>> curve;
    curve.reserve(num_points);
    // Five points from 0 to 1 give spacing 0.25; one point gives 0, so it lands on t_start.
    const double spacing = num_points > 1 ? (t_end - t_start) / static_cast<double>(num_points - 1) : 0.0;
    for (std::size_t k = 0; k < num_points; ++k) {
        // Each time comes from its index rather than a running sum, so rounding does not
        // accumulate along the curve.
        const double t = std::fma(static_cast<double>(k), spacing, t_start);
        curve.emplace_back(t, Zth(t));
    }
    return curve;
}

}  // namespace tarvex::v1
