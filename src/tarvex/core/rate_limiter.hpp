/*
 * Limits how fast a value may follow its input. Each update moves the held value toward the input
 * by at most the elapsed time times the rising or falling rate. Elapsed time comes from an
 * UpdateClock advanced on every update; reset restarts that clock and sets the value.
 */
#pragma once

#include <cmath>

#include "tarvex/core/update_clock.hpp"

namespace tarvex::v1 {

// Slew-rate limiter with separate rising and falling rates (both stored as magnitudes).
class RateLimiter {
public:
    RateLimiter(double rising_rate, double falling_rate)
        : rising_rate_(std::abs(rising_rate)), falling_rate_(std::abs(falling_rate)) {}
    explicit RateLimiter(double rate) : RateLimiter(rate, rate) {}

    double rising_rate() const { return rising_rate_; }
    double falling_rate() const { return falling_rate_; }
    void set_rates(double rising, double falling) {
        rising_rate_ = std::abs(rising);
        falling_rate_ = std::abs(falling);
    }
    double value() const { return value_; }

    double update(double input, double t) {
        const double dt = clock_.advance(t);
        // Zero, negative or NaN elapsed time skips limiting and jumps straight to the input.
        if (!(dt > 0.0)) {
            value_ = input;
            return value_;
        }
        const double delta = input - value_;
        // Example: rising rate 10, dt 0.1, value 0 and input 5 give a delta of 5, which exceeds 1,
        // so the value becomes 1.
        if (delta > dt * rising_rate_) {
            value_ += dt * rising_rate_;
        } else if (delta < -dt * falling_rate_) {
            value_ -= dt * falling_rate_;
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
    double rising_rate_;
    double falling_rate_;
    double value_ = 0.0;
    UpdateClock clock_;
};

}  // namespace tarvex::v1
