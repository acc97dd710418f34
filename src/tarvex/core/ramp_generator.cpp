#include "tarvex/core/ramp_generator.hpp"

#include <cmath>

namespace tarvex::v1 {

double RampGenerator::value_at(double t) const {
    const RampParams& p = params_;
    double period = 1.0 / p.frequency;
    double s = 0.0;
    if (p.frequency > 0.0 && std::isfinite(period) && period > 0.0) {
        s = std::fmod(t + p.phase / two_pi * period, period);
        if (s < 0.0) {
            s += period;
        }
    } else {
        // Without a usable positive period the position in the cycle is measured in cycles
        // (period 1): a zero frequency holds the phase position instead of dividing by zero.
        const double cycles = (p.frequency == 0.0 ? 0.0 : p.frequency * t) + p.phase / two_pi;
        period = 1.0;
        s = cycles - std::floor(cycles);
    }
    const double span = p.v_max - p.v_min;
    if (!p.triangle) {
        return p.v_min + (s / period) * span;
    }
    const double half = period / 2.0;
    if (s < half) {
        return p.v_min + (s / half) * span;
    }
    return p.v_max - ((s - half) / half) * span;
}

}  // namespace tarvex::v1
