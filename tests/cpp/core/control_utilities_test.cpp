#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tarvex/core/control_utilities.hpp"

using namespace tarvex::v1;

TEST(PIController, PureIntegratorRampsWithTime) {
    PIController pi(0.0, 1.0);  // limits 0 and 1
    for (int k = 0; k <= 9; ++k) {
        EXPECT_NEAR(pi.update(1.0, 0.1 * k), 0.1 * k, 1e-12) << k;
    }
    EXPECT_NEAR(pi.integral(), 0.9, 1e-12);
    EXPECT_NEAR(pi.last_output(), 0.9, 1e-12);
}

TEST(PIController, SaturatedOutputStopsIntegration) {
    PIController pi(1.0, 1.0, 0.0, 1.0);
    EXPECT_DOUBLE_EQ(pi.update(2.0, 0.0), 1.0);  // proportional part limited, no step yet
    EXPECT_DOUBLE_EQ(pi.integral(), 0.0);
    EXPECT_DOUBLE_EQ(pi.update(2.0, 1.0), 1.0);  // u = 2 > 1 with a positive error
    EXPECT_DOUBLE_EQ(pi.integral(), 0.0);

    // Held in saturation for a long time, the integral stays near the limit, so the output
    // leaves saturation as soon as the error reverses.
    PIController loop(0.1, 1.0, 0.0, 1.0);
    for (int k = 0; k <= 100; ++k) {
        loop.update(0.5, 0.1 * k);
    }
    EXPECT_LE(loop.integral(), 1.0 + 0.5 * 0.1);
    EXPECT_LT(loop.update(-0.1, 10.1), 1.0);

    // The same at the lower limit with a negative error.
    PIController low(1.0, 1.0, 0.0, 1.0);
    low.update(-1.0, 0.0);
    EXPECT_DOUBLE_EQ(low.update(-1.0, 1.0), 0.0);
    EXPECT_DOUBLE_EQ(low.integral(), 0.0);
}

TEST(PIController, FirstUpdateAndRepeatedTimeDoNotIntegrate) {
    PIController pi(0.5, 10.0, -10.0, 10.0);
    EXPECT_DOUBLE_EQ(pi.update(1.0, 3.0), 0.5);
    EXPECT_DOUBLE_EQ(pi.update(1.0, 3.0), 0.5);
    EXPECT_DOUBLE_EQ(pi.integral(), 0.0);
    EXPECT_DOUBLE_EQ(pi.update(1.0, 3.5), 0.5 + 10.0 * 0.5);
}

TEST(PIController, ReferenceFeedbackFormResetAndSetters) {
    PIController a(2.0, 3.0, -100.0, 100.0);
    PIController b(2.0, 3.0, -100.0, 100.0);
    for (int k = 0; k < 5; ++k) {
        EXPECT_DOUBLE_EQ(a.update(1.5, 0.25 * k, 0.1 * k), b.update(1.5 - 0.25 * k, 0.1 * k));
    }
    a.reset();
    EXPECT_DOUBLE_EQ(a.integral(), 0.0);
    EXPECT_DOUBLE_EQ(a.last_output(), 0.0);
    EXPECT_DOUBLE_EQ(a.update(1.0, 7.0), 2.0);  // reset forgets the previous time: no step
    a.set_output_limits(5.0, -5.0);             // stored as given; the lower limit wins
    EXPECT_DOUBLE_EQ(a.output_min(), 5.0);
    EXPECT_DOUBLE_EQ(a.update(0.0, 8.0), 5.0);
    a.set_Kp(4.0);
    a.set_Ki(0.0);
    a.set_integral(0.25);
    EXPECT_DOUBLE_EQ(a.Kp(), 4.0);
    EXPECT_DOUBLE_EQ(a.Ki(), 0.0);
    EXPECT_DOUBLE_EQ(a.integral(), 0.25);
}

TEST(PIDController, DerivativeFilterCoefficient) {
    struct Case {
        double alpha;
        bool through_setter;
        double expected;  // alpha * de / dt from rest, with de = dt = 1
    };
    for (const Case c : {Case{2.0, false, 2.0}, {2.0, true, 1.0}, {0.5, true, 0.5}, {-1.0, true, 0.0}}) {
        PIDController pid(0.0, 0.0, 1.0, -10.0, 10.0, c.through_setter ? 0.1 : c.alpha);
        if (c.through_setter) {
            pid.set_derivative_filter(c.alpha);
        }
        pid.update(0.0, 0.0);
        EXPECT_DOUBLE_EQ(pid.update(1.0, 1.0), c.expected) << c.alpha << " " << c.through_setter;
    }
}

TEST(PIDController, UnfilteredDerivativeOfARamp) {
    PIDController pid(0.0, 0.0, 3.0, -100.0, 100.0, 1.0);
    pid.update(0.0, 0.0);
    for (int k = 1; k <= 5; ++k) {
        EXPECT_NEAR(pid.update(2.0 * 0.01 * k, 0.01 * k), 3.0 * 2.0, 1e-9) << k;
    }
}

TEST(PIDController, ZeroKdKeepsFilterStateAndMatchesPI) {
    PIDController pid(0.0, 0.0, 0.0, -10.0, 10.0, 0.5);
    pid.update(0.0, 0.0);
    pid.update(4.0, 1.0);  // a filter update here would store 2
    pid.set_gains(0.0, 0.0, 1.0);
    EXPECT_DOUBLE_EQ(pid.update(4.0, 2.0), 0.0);  // no change of error and no stored history

    PIDController as_pi(0.7, 2.0, 0.0, -0.3, 0.8);
    PIController pi(0.7, 2.0, -0.3, 0.8);
    const double errors[] = {0.5, 0.4, -0.2, -1.0, -1.0, 0.3, 2.0, 2.0, 0.0};
    for (int k = 0; k < 9; ++k) {
        EXPECT_DOUBLE_EQ(as_pi.update(errors[k], 0.05 * k), pi.update(errors[k], 0.05 * k)) << k;
    }
    EXPECT_DOUBLE_EQ(as_pi.integral(), pi.integral());
    as_pi.reset();
    EXPECT_DOUBLE_EQ(as_pi.integral(), 0.0);
    EXPECT_DOUBLE_EQ(as_pi.last_output(), 0.0);
}

TEST(Comparator, HysteresisBands) {
    struct Case {
        const char* name;
        double hysteresis;
        bool use_setter;
        std::vector<double> inputs;
        std::vector<bool> states;
    };
    const Case cases[] = {
        {"plain", 0.0, false, {0.1, -0.1, 0.0, 1e-12}, {true, false, false, true}},
        {"band 0.2", 0.2, false, {0.05, 0.11, 0.0, -0.09, -0.11, 0.09}, {false, true, true, true, false, false}},
        // A negative width inverts the band: off turns on above -0.1, on turns off below 0.1.
        {"inverted", -0.2, false, {-0.05, 0.05, 0.2, 0.05}, {true, false, true, false}},
        {"setter magnitude", -0.2, true, {0.05, 0.11, -0.09, -0.11}, {false, true, true, false}},
    };
    for (const Case& c : cases) {
        Comparator comparator(c.use_setter ? 0.0 : c.hysteresis);
        if (c.use_setter) {
            comparator.set_hysteresis(c.hysteresis);
        }
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            EXPECT_EQ(comparator.compare(c.inputs[i], 0.0), c.states[i]) << c.name << " step " << i;
        }
    }
    EXPECT_DOUBLE_EQ(Comparator(-0.2).hysteresis(), -0.2);
    Comparator set;
    set.set_hysteresis(-0.2);
    EXPECT_DOUBLE_EQ(set.hysteresis(), 0.2);

    Comparator comparator(0.5);
    EXPECT_DOUBLE_EQ(comparator.output(3.0, 2.0, 12.0, -12.0), 12.0);
    EXPECT_TRUE(comparator.state());
    EXPECT_DOUBLE_EQ(comparator.output(2.0, 2.0), 1.0);  // inside the band: stays on
    comparator.reset();
    EXPECT_FALSE(comparator.state());
}

TEST(SampleHold, SamplesOncePerPeriod) {
    SampleHold sh(1e-3);
    EXPECT_DOUBLE_EQ(sh.last_sample_time(), -1.0);
    EXPECT_DOUBLE_EQ(sh.update(1.0, 0.0), 1.0);
    EXPECT_DOUBLE_EQ(sh.update(2.0, 0.5e-3), 1.0);
    EXPECT_DOUBLE_EQ(sh.update(3.0, 1e-3), 3.0);
    EXPECT_DOUBLE_EQ(sh.last_sample_time(), 1e-3);
    sh.sample_now(4.0, 1.1e-3);
    EXPECT_DOUBLE_EQ(sh.value(), 4.0);
    EXPECT_DOUBLE_EQ(sh.update(5.0, 1.5e-3), 4.0);  // the period counts from the forced sample
    EXPECT_DOUBLE_EQ(sh.frequency(), 1e3);
    sh.reset();
    EXPECT_DOUBLE_EQ(sh.value(), 0.0);
    EXPECT_DOUBLE_EQ(sh.update(6.0, 1.6e-3), 6.0);

    // A zero period samples at every update; its sampling frequency is unbounded.
    SampleHold every(0.0);
    EXPECT_DOUBLE_EQ(every.update(1.0, 0.0), 1.0);
    EXPECT_DOUBLE_EQ(every.update(2.0, 0.0), 2.0);
    EXPECT_TRUE(std::isinf(every.frequency()));
}

// Updates at uneven times: a sample at the first update on or after each instant k * period,
// the last sample time on that instant, so the instants do not drift with the updates.
TEST(SampleHold, KeepsItsInstantsWhateverTheUpdates) {
    constexpr double period = 1e-3;
    SampleHold sh(period);
    int samples = 0;
    for (int k = 0; k <= 3000; ++k) {
        const double t = k * 1.03e-6 * 1.7;  // no multiple of the period
        const double before = sh.last_sample_time();
        sh.update(t, t);
        if (sh.last_sample_time() != before) {
            ++samples;
            const double instant = std::round(sh.last_sample_time() / period) * period;
            EXPECT_NEAR(sh.last_sample_time(), instant, 1e-15) << t;
            EXPECT_LE(sh.last_sample_time(), t) << t;
            EXPECT_GT(sh.last_sample_time(), t - 1.03e-6 * 1.7) << t;
        }
    }
    EXPECT_EQ(samples, 6);  // 0 to 5.25 ms: the instants 0, 1, ..., 5 ms
}

// Far from zero, and before it, the instants are the first sample's time plus whole periods,
// each formed from its count: added up period by period they drift by a rounding a sample
// (at 1e6 s, 0.35 of a unit each for 10 us), and a negative time is a sample like any other.
TEST(SampleHold, KeepsItsInstantsFarFromZero) {
    constexpr double period = 1e-5;
    for (const double t0 : {1e6, -1000.0, -2.5e-3, 3.3e7}) {
        SampleHold sh(period);
        int samples = 0;
        for (int k = 0; k <= 20000; ++k) {
            const double t = t0 + k * 0.37e-6;  // the instants lie between the updates
            const double before = sh.last_sample_time();
            sh.update(t, t);
            if (samples > 0 && sh.last_sample_time() == before) {
                continue;
            }
            EXPECT_DOUBLE_EQ(sh.last_sample_time(), t0 + samples * period) << t0 << " sample " << samples;
            EXPECT_DOUBLE_EQ(sh.value(), t) << t0;
            ++samples;
        }
        EXPECT_EQ(samples, 741) << t0;  // 0 to 7.4 ms: the instants 0, 10 us, ..., 7.4 ms
    }
}

TEST(RateLimiter, LimitsRisingAndFallingSlopes) {
    RateLimiter limiter(1.0);
    EXPECT_DOUBLE_EQ(limiter.update(5.0, 0.0), 5.0);
    EXPECT_DOUBLE_EQ(limiter.update(10.0, 1.0), 6.0);
    EXPECT_DOUBLE_EQ(limiter.update(6.5, 2.0), 6.5);

    RateLimiter asymmetric(2.0, -0.5);
    EXPECT_DOUBLE_EQ(asymmetric.falling_rate(), 0.5);
    asymmetric.update(0.0, 0.0);
    EXPECT_DOUBLE_EQ(asymmetric.update(-10.0, 2.0), -1.0);
    EXPECT_DOUBLE_EQ(asymmetric.update(10.0, 3.0), 1.0);
    asymmetric.reset(3.0);
    EXPECT_DOUBLE_EQ(asymmetric.value(), 3.0);
    EXPECT_DOUBLE_EQ(asymmetric.update(-7.0, 4.0), -7.0);  // no previous update after reset
    asymmetric.set_rates(-4.0, 8.0);
    EXPECT_DOUBLE_EQ(asymmetric.rising_rate(), 4.0);
    EXPECT_DOUBLE_EQ(RateLimiter(-3.0).falling_rate(), 3.0);
}

TEST(MovingAverageFilter, MatchesBackwardEulerLowPass) {
    MovingAverageFilter filter(1e-3);
    filter.update(0.0, 0.0);
    double y = 0.0;
    for (int k = 1; k <= 10; ++k) {
        y = filter.update(1.0, 1e-4 * k);
    }
    EXPECT_NEAR(y, 1.0 - std::pow(1.0 / 1.1, 10), 1e-12);

    MovingAverageFilter passthrough(0.0);
    passthrough.update(1.0, 0.0);
    EXPECT_DOUBLE_EQ(passthrough.update(-4.0, 1.0), -4.0);

    filter.reset(0.5);
    EXPECT_DOUBLE_EQ(filter.value(), 0.5);
    EXPECT_DOUBLE_EQ(filter.update(2.0, 5.0), 2.0);  // first update after reset takes the input
    filter.set_time_constant(2.0);
    EXPECT_DOUBLE_EQ(filter.update(0.0, 7.0), 1.0);  // 2 / (2 + 2) of the way
}

TEST(HysteresisController, HeaterBehaviour) {
    HysteresisController heater(10.0, 2.0);
    const double feedback[] = {10.0, 8.9, 10.5, 11.0, 11.1, 9.5, 9.0, 8.99};
    const double expected[] = {0.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    for (int i = 0; i < 8; ++i) {
        EXPECT_DOUBLE_EQ(heater.update(feedback[i]), expected[i]) << feedback[i];
    }
    EXPECT_TRUE(heater.state());
    heater.reset();
    EXPECT_DOUBLE_EQ(heater.output(), 0.0);

    HysteresisController custom(1.0, -0.5, 24.0, -24.0);
    EXPECT_DOUBLE_EQ(custom.band(), 0.5);
    EXPECT_DOUBLE_EQ(custom.update(0.7), 24.0);
    custom.set_band(-4.0);
    custom.set_setpoint(0.0);
    EXPECT_DOUBLE_EQ(custom.band(), 4.0);
    EXPECT_DOUBLE_EQ(custom.update(1.9), 24.0);
    EXPECT_DOUBLE_EQ(custom.update(2.1), -24.0);
}

TEST(LookupTable1D, InterpolationAndEdgeCases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<double> x;
        std::vector<double> y;
        double query;
        double expected;
    };
    const Case cases[] = {
        {"midpoint", {0, 1}, {0, 10}, 0.5, 5.0},
        {"below", {0, 1}, {0, 10}, -1.0, 0.0},
        {"above", {0, 1}, {0, 10}, 2.0, 10.0},
        {"interior segment", {0, 1, 3}, {0, 10, 30}, 2.5, 25.0},
        {"empty", {}, {}, 1.0, 0.0},
        {"single point", {2}, {7}, -5.0, 7.0},
        // x and y of different lengths use their common length.
        {"short y interior", {0, 1, 2}, {0, 10}, 0.5, 5.0},
        {"short y beyond", {0, 1, 2}, {0, 10}, 1.5, 10.0},
        {"short x", {0, 1}, {0, 10, 20}, 5.0, 10.0},
        {"y empty", {0, 1}, {}, 0.5, 0.0},
        // Equal neighbouring x values: the left value at the step, never a division by zero.
        {"step at duplicate", {0, 1, 1, 2}, {0, 10, 20, 30}, 1.0, 10.0},
        {"after duplicate", {0, 1, 1, 2}, {0, 10, 20, 30}, 1.5, 25.0},
        {"all equal", {1, 1, 1}, {4, 5, 6}, 1.0, 4.0},
    };
    for (const Case& c : cases) {
        const LookupTable1D table(c.x, c.y);
        EXPECT_DOUBLE_EQ(table.interpolate(c.query), c.expected) << c.name;
        EXPECT_DOUBLE_EQ(table(c.query), c.expected) << c.name;
    }
    const LookupTable1D table({0, 1, 2}, {0, 10});
    EXPECT_EQ(table.size(), 3u);
    EXPECT_FALSE(table.empty());
    EXPECT_TRUE(LookupTable1D().empty());
    EXPECT_TRUE(std::isnan(table(nan)));
    // An unsorted table gives some value from its points but never reads outside them.
    const LookupTable1D unsorted({0, 5, 1, 4, 2, 9}, {0, 1, 2, 3, 4, 5});
    for (double q = 0.5; q < 9.0; q += 0.5) {
        EXPECT_TRUE(std::isfinite(unsorted(q))) << q;
    }
}

TEST(RampGenerator, SawtoothAndTriangle) {
    RampParams saw;  // 0 to 1 at 10 kHz
    saw.v_min = -1.0;
    saw.v_max = 3.0;
    RampParams tri = saw;
    tri.triangle = true;
    struct Case {
        const char* name;
        const RampParams& params;
        double phase;
        double t;
        double expected;
    };
    const Case cases[] = {
        {"saw start", saw, 0.0, 0.0, -1.0},
        {"saw quarter", saw, 0.0, 2.5e-5, 0.0},
        {"saw next period", saw, 0.0, 1.25e-4, 0.0},
        {"saw negative time wraps", saw, 0.0, -2.5e-5, 2.0},
        {"saw phase half", saw, std::acos(-1.0), 0.0, 1.0},
        {"tri quarter", tri, 0.0, 2.5e-5, 1.0},
        {"tri half", tri, 0.0, 5e-5, 3.0},
        {"tri three quarters", tri, 0.0, 7.5e-5, 1.0},
    };
    for (const Case& c : cases) {
        RampParams p = c.params;
        p.phase = c.phase;
        EXPECT_NEAR(RampGenerator(p).value_at(c.t), c.expected, 1e-9) << c.name;
    }
    RampGenerator gen(saw);
    EXPECT_DOUBLE_EQ(gen.period(), 1e-4);
    gen.params().frequency = 2e4;
    EXPECT_DOUBLE_EQ(gen.frequency(), 2e4);
    EXPECT_DOUBLE_EQ(RampGenerator().params().v_max, 1.0);
}

TEST(RampGenerator, ZeroFrequencyHoldsThePhasePosition) {
    RampParams p;
    p.v_min = 0.0;
    p.v_max = 4.0;
    p.frequency = 0.0;
    p.phase = std::acos(-1.0) / 2.0;  // a quarter cycle
    const RampGenerator saw(p);
    EXPECT_DOUBLE_EQ(saw.value_at(0.0), 1.0);
    EXPECT_DOUBLE_EQ(saw.value_at(123.0), 1.0);
    p.triangle = true;
    EXPECT_DOUBLE_EQ(RampGenerator(p).value_at(5.0), 2.0);
    EXPECT_TRUE(std::isinf(saw.period()));
}
