#pragma once

#include <cmath>

namespace tarvex::v1 {

struct PeriodPosition {
    double remainder;
    double periods;  // the whole periods taken away; meaningful only when whole is set
    bool whole;      // found by the division below rather than by std::fmod
};

// std::fmod(x, period), bit for bit, at a fraction of its cost, with the whole periods it
// took away. The remainder of two doubles is exact, so it does not matter how the whole
// number of periods is found: a quotient off by one shows as a remainder outside
// [0, period) and is corrected, and the fused multiply-add then forms x - q * period with
// its single rounding, which is exact for the true quotient. So x = periods * period +
// remainder exactly: the periods are the floor of x / period and never go down as x grows.
// Zeros (whose sign fmod keeps), negative, infinite and NaN arguments and quotients too
// large to be whole doubles go to std::fmod itself. Waveforms ask this several times per
// step, where the library's bit-by-bit fmod is a large part of their cost.
inline PeriodPosition period_position(double x, double period) {
    constexpr double largest_quotient = 0x1p52;
    if (!(x > 0.0) || !(period > 0.0) || !(x < largest_quotient * period) || !std::isfinite(period)) {
        return {std::fmod(x, period), 0.0, false};
    }
    double q = std::trunc(x / period);
    double r = std::fma(-q, period, x);
    if (r < 0.0) {
        q -= 1.0;
        r = std::fma(-q, period, x);
    } else if (r >= period) {
        q += 1.0;
        r = std::fma(-q, period, x);
    }
    return {r, q, true};
}

inline double period_remainder(double x, double period) { return period_position(x, period).remainder; }

}  // namespace tarvex::v1
