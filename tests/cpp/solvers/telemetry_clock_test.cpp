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

// The moment that ends one duration starts the next: back-to-back durations measure their
// own spans and add up to the whole, before the counter is calibrated and after.
TEST(TelemetryClock, AnEndMarkStartsTheNextDuration) {
    TelemetryClock clock;
    for (int round = 0; round < 3; ++round) {
        const TelemetryClock::Mark first = clock.start();
        spin_for(1e-3);
        TelemetryClock::Mark middle;
        const double first_span = clock.seconds_since(first, middle);
        spin_for(2e-3);
        TelemetryClock::Mark last;
        const double second_span = clock.seconds_since(middle, last);
        const double whole = clock.seconds_since(first);
        EXPECT_GE(first_span, 0.95e-3) << round;
        EXPECT_GE(second_span, 1.9e-3) << round;
        EXPECT_LE(first_span + second_span, whole * 1.001 + 1e-6) << round;
        EXPECT_LE(clock.seconds_since(last), whole) << round;
    }
}
