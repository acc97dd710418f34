#pragma once

namespace tarvex::v1 {

// Stage coefficients; an amplification is what a step multiplies y' = lambda y by (z = lambda dt).
inline constexpr double trbdf2_gamma = 0.5857864376269049;  // 2 - sqrt(2)
inline constexpr double sdirk2_gamma = 0.2928932188134524;  // 1 - 1/sqrt(2)
inline constexpr double sdirk2_a21 = 0.7071067811865476;    // 1/sqrt(2)

inline double trapezoidal_amplification(double z) { return (1.0 + 0.5 * z) / (1.0 - 0.5 * z); }

// A trapezoidal stage to gamma dt, then the variable-step BDF2 stage to dt.
inline double trbdf2_amplification(double z) {
    constexpr double g = trbdf2_gamma;
    const double first = trapezoidal_amplification(g * z);
    return (first - (1.0 - g) * (1.0 - g)) / (g * (2.0 - g)) / (1.0 - (1.0 - g) / (2.0 - g) * z);
}

}  // namespace tarvex::v1
