#include <gtest/gtest.h>

#include <chrono>

#include "tarvex/solvers/telemetry_clock.hpp"

using namespace tarvex::v1;

namespace {

using Steady = std::chrono::steady_clock;

double spin_for(double seconds) {
    const Steady::time_point start = Steady::now();
    double spun = 0.0;
    while (spun < seconds) {
        spun = std::chrono::duration<double>(Steady::now() - start).count();
    }
    return spun;
}

}  // namespace

// Before and after the clock has calibrated its counter (over its first millisecond), a
// duration reads as the monotonic clock measures it.
TEST(TelemetryClock, DurationsAgreeWithTheMonotonicClock) {
    TelemetryClock clock;
    for (const double interval : {2e-3, 1e-3, 3e-3, 1e-3}) {
        const Steady::time_point before = Steady::now();
        const TelemetryClock::Mark mark = clock.start();
        spin_for(interval);
        const double measured = clock.seconds_since(mark);
        const double reference = std::chrono::duration<double>(Steady::now() - before).count();
        EXPECT_GE(measured, interval * 0.95) << interval;
        EXPECT_LE(measured, reference * 1.05 + 1e-4) << interval;
    }
    // A mark taken and read at once measures next to nothing.
    const TelemetryClock::Mark mark = clock.start();
    const double immediate = clock.seconds_since(mark);
    EXPECT_GE(immediate, 0.0);
    EXPECT_LT(immediate, 1e-3);
}
