#pragma once

#include <cmath>

namespace tarvex::v1 {

// Comparator whose output switches at reference +/- hysteresis / 2. The constructor keeps
// the sign of its width (a negative width inverts the band); the setter stores its magnitude.
class Comparator {
public:
    explicit Comparator(double hysteresis = 0.0) : hysteresis_(hysteresis) {}

    double hysteresis() const { return hysteresis_; }
    void set_hysteresis(double h) { hysteresis_ = std::abs(h); }
    bool state() const { return state_; }
    void reset() { state_ = false; }

    bool compare(double input, double reference) {
        if (hysteresis_ == 0.0) {
            state_ = input > reference;
            return state_;
        }
        const double half_width = hysteresis_ / 2.0;
        if (state_) {
            state_ = !(input < reference - half_width);
        } else {
            state_ = input > reference + half_width;
        }
        return state_;
    }

    double output(double input, double reference, double v_high = 1.0, double v_low = 0.0) {
        return compare(input, reference) ? v_high : v_low;
    }

private:
    double hysteresis_;
    bool state_ = false;
};

}  // namespace tarvex::v1
