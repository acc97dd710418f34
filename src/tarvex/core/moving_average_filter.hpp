#pragma once

#include "tarvex/core/update_clock.hpp"

namespace tarvex::v1 {

// Exponential moving average, the backward-Euler step of a first-order low-pass:
// y += dt / (dt + tau) * (input - y). A time constant of 0 passes the input through.
class MovingAverageFilter {
public:
    explicit MovingAverageFilter(double time_constant) : time_constant_(time_constant) {}

    double time_constant() const { return time_constant_; }
    void set_time_constant(double tau) { time_constant_ = tau; }
    double value() const { return value_; }

    double update(double input, double t) {
        const double dt = clock_.advance(t);
        if (dt > 0.0 && time_constant_ > 0.0) {
            value_ += dt / (dt + time_constant_) * (input - value_);
        } else {
            value_ = input;
        }
        return value_;
    }
    void reset(double initial = 0.0) {
        value_ = initial;
        clock_.reset();
    }

private:
    double time_constant_;
    double value_ = 0.0;
    UpdateClock clock_;
};

}  // namespace tarvex::v1
