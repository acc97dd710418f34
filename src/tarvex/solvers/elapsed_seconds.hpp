#pragma once

#include <chrono>

namespace tarvex::v1 {

// Durations in telemetry: read on a monotonic clock in nanoseconds, kept as seconds.
using MonotonicClock = std::chrono::steady_clock;

inline double seconds_since(MonotonicClock::time_point start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(MonotonicClock::now() - start).count();
    return static_cast<double>(ns) / 1e9;
}

}  // namespace tarvex::v1
