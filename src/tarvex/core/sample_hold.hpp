#pragma once

#include "tarvex/core/sample_clock.hpp"

namespace tarvex::v1 {

// Sample-and-hold: takes a new sample at the first update on or after each instant of its
// clock, a whole number of periods after its first sample (or its last forced one); the last
// sample time is that instant, so that updates at uneven times do not move the next one.
class SampleHold {
public:
    explicit SampleHold(double sample_period) : period_(sample_period) {}

    double period() const { return period_; }
    double frequency() const { return 1.0 / period_; }
    void set_period(double T) { period_ = T; }
    double value() const { return value_; }
    double last_sample_time() const { return last_sample_time_; }

    double update(double input, double t) {
        if (!sampled_ || !(period_ > 0.0)) {
            sample_now(input, t);
            return value_;
        }
        const SampleClock clock = SampleClock::of(period_, 0.0);
        origin_ = clock.origin_after(origin_, last_sample_time_);
        const double k = clock.index_of(origin_, last_sample_time_);
        if (clock.holds(origin_, k, t)) {
            return value_;
        }
        value_ = input;
        last_sample_time_ = clock.instant(origin_, clock.index_at(origin_, k, t));
        return value_;
    }
    void sample_now(double input, double t) {
        value_ = input;
        last_sample_time_ = t;
        origin_ = t;
        sampled_ = true;
    }
    void reset() {
        value_ = 0.0;
        last_sample_time_ = -1.0;
        sampled_ = false;
    }

private:
    double period_;
    double value_ = 0.0;
    double last_sample_time_ = -1.0;  // -1 before the first sample
    double origin_ = 0.0;             // the clock's first instant: the first or last forced sample
    // Told apart from the -1 above: a sample may be taken at any time, negative ones too.
    bool sampled_ = false;
};

}  // namespace tarvex::v1
