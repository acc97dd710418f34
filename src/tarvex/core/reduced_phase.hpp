#pragma once

#include <cmath>

#include "tarvex/core/source_params.hpp"

namespace tarvex::v1 {

// A phase in radians less its whole turns, in [0, 2 pi): the remainder by the true 2 pi. The
// remainder by 2 pi rounded to a double would be off by 2.4e-16 rad a turn, which 1e17 rad
// (1.6e16 turns) makes radians. The library's sine and cosine reduce any double by the true
// 2 pi, with as many digits of pi as that takes; the angle they give back is the remainder
// within a rounding. A phase that is not finite stays as it is.
inline double reduced_phase(double phase) {
    if (phase >= 0.0 && phase < two_pi) {
        return phase;
    }
    if (!std::isfinite(phase)) {
        return phase;
    }
    double r = phase > -two_pi && phase < 0.0 ? phase : std::atan2(std::sin(phase), std::cos(phase));
    if (r < 0.0) {
        r += two_pi;
    }
    return r < two_pi ? r : 0.0;
}

}  // namespace tarvex::v1
