#pragma once

namespace tarvex::v1 {

// Whether every value handed to it was finite, at one subtraction and one addition a value
// and no branch: v - v is 0 for a finite v and NaN for an infinite or NaN one, and a sum of
// zeros stays 0 where a NaN stays NaN.
struct FiniteProbe {
    double sum = 0.0;

    void add(double v) { sum += v - v; }
    bool all_finite() const { return sum == 0.0; }
};

}  // namespace tarvex::v1
