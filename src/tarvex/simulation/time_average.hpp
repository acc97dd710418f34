#pragma once

#include <cstddef>
#include <span>

namespace tarvex::v1 {

// The average over time of a quantity known at the ends of steps, by the trapezoid rule.
// Steps that the step control chose bunch where the run was busy: a plain mean of their
// values would weigh those stretches by how many steps they took, not by how long they last.
class TimeAverage {
public:
    // Starts over at value, with no time covered yet.
    void start(double value) {
        last = value;
        integral = 0.0;
        span = 0.0;
    }
    // The value dt after the last one.
    void add(double value, double dt) {
        integral += 0.5 * (last + value) * dt;
        span += dt;
        last = value;
    }
    // The average over the time covered; the last value while no time is.
    double value() const { return span > 0.0 ? integral / span : last; }

private:
    double last = 0.0;
    double integral = 0.0;
    double span = 0.0;
};

// The same average of a series sampled at `times` (one time per value, in order); the last
// value when the samples span no time, 0 for an empty series or times of another length.
inline double time_average(std::span<const double> times, std::span<const double> values) {
    if (values.empty() || times.size() != values.size()) {
        return 0.0;
    }
    TimeAverage average;
    average.start(values[0]);
    for (std::size_t k = 1; k < values.size(); ++k) {
        average.add(values[k], times[k] - times[k - 1]);
    }
    return average.value();
}

}  // namespace tarvex::v1
