#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvex::v1 {

// A time is a double: far from zero it is held only to the spacing of the doubles there,
// and a step is the difference of two stored times rather than the length asked for.

// The spacing of the doubles just above |t|: the finest step a time of that size holds.
inline double time_axis_unit(double t) {
    const double magnitude = std::abs(t);
    return std::nextafter(magnitude, std::numeric_limits<double>::infinity()) - magnitude;
}

// How far apart two times that stand for one instant may lie after a few roundings (a sum,
// a remainder) at the size of the larger of a and b: ulps units of the axis there.
inline double time_axis_rounding(double a, double b, double ulps = 8.0) {
    return ulps * std::numeric_limits<double>::epsilon() * std::max(std::abs(a), std::abs(b));
}

// The step from t to end as the axis holds it, or asked itself while the two differ by at
// most allowance: a rounding that small moves no physics, and keeping the length asked for
// keeps equal steps equal bit for bit (and a linear circuit's factorisation with them).
inline double held_step(double t, double end, double asked, double allowance) {
    const double taken = end - t;
    return std::abs(taken - asked) <= allowance ? asked : taken;
}

}  // namespace tarvex::v1
