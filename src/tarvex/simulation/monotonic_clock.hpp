#pragma once

#include <chrono>

namespace tarvex::v1 {

// Durations in telemetry: a monotonic clock read in nanoseconds, stored as seconds.
using MonotonicClock = std::chrono::steady_clock;

inline double seconds_since(MonotonicClock::time_point start) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(MonotonicClock::now() - start).count()) /
           1e9;
}

}  // namespace tarvex::v1
