/*
 * Checks that period_remainder returns, bit for bit, what std::fmod returns. It does so first on
 * hand-picked edge cases, then on times built by adding steps, then on random values one ulp
 * beside a multiple of the period. The helper compares bit patterns, so a result of 0.0 where fmod
 * gives -0.0 fails, while any two NaNs count as equal.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "tarvex/core/period_remainder.hpp"

using namespace tarvex::v1;

namespace {

// Same bits as std::fmod, NaN payloads aside.
::testing::AssertionResult same_as_fmod(double x, double period) {
    const double expected = std::fmod(x, period);
    const double got = period_remainder(x, period);
    // NaN never compares equal to itself, so it needs its own test; the bit comparison that
    // follows separates -0.0 from 0.0, which == would not.
    if ((std::isnan(expected) && std::isnan(got)) ||
        std::bit_cast<std::uint64_t>(expected) == std::bit_cast<std::uint64_t>(got)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "x = " << x << ", period = " << period << ": fmod " << expected
                                         << ", period_remainder " << got;
}

}  // namespace

TEST(PeriodRemainder, MatchesFmodOnEdgesAndOutsideTheFastRange) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const double period = 1e-5;
    struct Case {
        double x;
        double period;
    };
    // The last three cases lie just below 2^52, where consecutive doubles are 0.5 apart, so the
    // quotient x / period sits near the end of exactly representable whole numbers.
    for (const Case c : {Case{0.0, period}, {-0.0, period}, {5e-6, period}, {1e-5, period}, {2e-5, period},
                         {3e-5, period}, {1e-5 * 7, period}, {0.1, 0.1 / 3.0}, {1.0, 0.1}, {0.3, 0.1},
                         {1e-300, 1e-310}, {5e-324, period}, {-3e-5, period}, {-2.5e-6, period}, {inf, period},
                         {nan, period}, {1.0, inf}, {1.0, 0.0}, {1.0, -0.25}, {1.0, nan}, {1e300, 1e-300},
                         {0x1p52 * 0.75, 0.75}, {0x1p52 * 0.75 - 0.75, 0.75}, {4503599627370495.5, 1.0}}) {
        EXPECT_TRUE(same_as_fmod(c.x, c.period));
    }
}

// Times reached as sums of steps, as a run reaches them, lie on or a rounding error beside
// the period's multiples: there the quotient's division rounds across a whole number.
TEST(PeriodRemainder, MatchesFmodOnTimesReachedBySteps) {
    for (const double period : {1e-5, 1.0 / 100e3, 1.0 / 3e3, 1.0 / 50.0, 2e-6 / 3.0}) {
        for (const double step : {1e-7, 1e-8, period / 7.0, period / 64.0}) {
            double t = 0.0;
            for (int k = 0; k < 20000; ++k) {
                t += step;
                ASSERT_TRUE(same_as_fmod(t, period)) << "step " << step;
                ASSERT_TRUE(same_as_fmod(t + 0.25 * period, period)) << "step " << step;
            }
        }
    }
    // The fixed seed gives the same 200000 cases on every run, so a failure reproduces.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> exponent(-12.0, 12.0);
    for (int k = 0; k < 200000; ++k) {
        const double period = std::pow(10.0, exponent(random));
        // With the exponent in [-12, 12], 0.5 * (e + 12) lies in [0, 12], so the quotient ranges
        // from 1 to 1e12 periods.
        const double quotient = std::pow(10.0, 0.5 * (exponent(random) + 12.0));
        // Even k moves the near-multiple one ulp toward zero, odd k one ulp upward, so x lands
        // just below or just above a multiple.
        const double x = std::nextafter(std::round(quotient) * period, k % 2 == 0 ? 0.0 : 1e300);
        ASSERT_TRUE(same_as_fmod(x, period));
        ASSERT_TRUE(same_as_fmod(quotient * period, period));
    }
}
