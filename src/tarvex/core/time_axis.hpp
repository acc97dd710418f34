#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tarvex::v1 {

// A time is a double: far from zero it is held only to the spacing of the doubles there,
// and a step is the difference of two stored times rather than the length asked for.

// The spacing of the doubles just above |t|: the finest step a time of that size holds. For
// |t| = m 2^e (1 <= m < 2) it is 2^(e - 52): the exponent field less 52, read off the bits
// (the times here are never near the smallest doubles, where it would not be normal).
inline double time_axis_unit(double t) {
    constexpr std::uint64_t exponent_field = 0x7ff0000000000000ULL;
    constexpr std::uint64_t mantissa_bits = 52ULL << 52;
    const std::uint64_t exponent = std::bit_cast<std::uint64_t>(t) & exponent_field;
    return exponent > mantissa_bits ? std::bit_cast<double>(exponent - mantissa_bits)
                                    : std::numeric_limits<double>::denorm_min();
}

// How far apart two times that stand for one instant may lie after a rounding or two (a sum,
// a remainder) at the size of the larger of a and b: that many units of the axis there.
inline double time_axis_rounding(double a, double b, double units = 2.0) {
    return units * time_axis_unit(std::max(std::abs(a), std::abs(b)));
}

// The step from t to end as the axis holds it, or asked itself while the two differ by at
// most allowance: a rounding that small moves no physics, and keeping the length asked for
// keeps equal steps equal bit for bit (and a linear circuit's factorisation with them).
inline double held_step(double t, double end, double asked, double allowance) {
    const double taken = end - t;
    return std::abs(taken - asked) <= allowance ? asked : taken;
}

}  // namespace tarvex::v1
