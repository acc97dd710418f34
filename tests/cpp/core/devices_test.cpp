#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tarvex/core/devices.hpp"

using namespace tarvex::v1;

TEST(PWMVoltageSource, DefaultWaveform) {
    PWMVoltageSource pwm("P", PWMParams{});
    EXPECT_DOUBLE_EQ(pwm.voltage_at(0.0), 1.0);
    EXPECT_DOUBLE_EQ(pwm.voltage_at(5e-5), 0.0);   // half a period is not inside the on-time
    EXPECT_DOUBLE_EQ(pwm.voltage_at(-1e-5), 0.0);  // wraps to 9e-5
    EXPECT_DOUBLE_EQ(pwm.period(), 1e-4);
}

TEST(PWMVoltageSource, DeadTimeShortensOnTime) {
    PWMParams params;
    params.dead_time = 2e-5;
    PWMVoltageSource pwm("P", params);
    EXPECT_DOUBLE_EQ(pwm.voltage_at(2.9e-5), 1.0);
    EXPECT_DOUBLE_EQ(pwm.voltage_at(3.1e-5), 0.0);
    pwm.set_duty(0.1);  // 1e-5 on-time minus 2e-5 dead time leaves none
    EXPECT_DOUBLE_EQ(pwm.voltage_at(0.0), 0.0);
}

TEST(PWMVoltageSource, RiseRampAndStrictMidpoint) {
    PWMParams params;
    params.rise_time = 1e-5;
    PWMVoltageSource pwm("P", params);
    EXPECT_DOUBLE_EQ(pwm.voltage_at(5e-6), 0.5);
    EXPECT_FALSE(pwm.state_at(5e-6));
    EXPECT_TRUE(pwm.state_at(2e-5));
}

TEST(PWMVoltageSource, PhaseShiftsEarlier) {
    PWMParams params;
    params.phase = 3.141592653589793;  // half a period earlier
    PWMVoltageSource pwm("P", params);
    EXPECT_DOUBLE_EQ(pwm.voltage_at(0.0), 0.0);
    EXPECT_DOUBLE_EQ(pwm.voltage_at(6e-5), 1.0);
}

TEST(PWMVoltageSource, StepsAlignedWithTheEdgesSeeTheExactDuty) {
    // 100 kHz sampled every 100 ns on a time axis built by adding steps, as a fixed-step run
    // builds it: 1e-7 and 1e-5 are not binary fractions, so edge times come out a rounding
    // error early or late. Every period must still be high exactly for its first duty * 100
    // samples.
    for (const double duty : {0.5, 0.3}) {
        PWMParams params;
        params.frequency = 1e5;
        params.duty = duty;
        PWMVoltageSource pwm("P", params);
        const int expected_high = static_cast<int>(std::lround(duty * 100));
        double t = 0.0;
        for (int period = 0; period < 1000; ++period) {
            int high = 0;
            for (int k = 0; k < 100; ++k) {
                high += pwm.state_at(t) ? 1 : 0;
                EXPECT_EQ(pwm.state_at(t), k < expected_high) << "period " << period << " step " << k;
                t += 1e-7;
            }
            ASSERT_EQ(high, expected_high) << "period " << period << " duty " << duty;
        }
    }
}

TEST(PWMVoltageSource, DutyIsClampedAndDropsCallback) {
    PWMVoltageSource pwm("P", PWMParams{});
    pwm.set_duty_callback([](double) { return 0.3; });
    pwm.set_duty(-0.2);
    EXPECT_DOUBLE_EQ(pwm.params().duty, 0.0);
    EXPECT_FALSE(pwm.has_duty_callback());
    pwm.set_duty_callback([](double) { return 0.3; });
    pwm.set_duty(2.0);
    EXPECT_DOUBLE_EQ(pwm.params().duty, 1.0);
    EXPECT_FALSE(pwm.has_duty_callback());
}

TEST(PWMVoltageSource, NanDutyIsRefusedWithTheSourceUnchanged) {
    PWMVoltageSource pwm("P", PWMParams{});
    pwm.set_duty(0.25);
    pwm.set_duty_callback([](double) { return 0.75; });
    EXPECT_THROW(pwm.set_duty(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
    EXPECT_DOUBLE_EQ(pwm.params().duty, 0.25);
    ASSERT_TRUE(pwm.has_duty_callback());
    // 10 kHz: on for the first 75 us of each period under the callback's duty.
    EXPECT_TRUE(pwm.state_at(70e-6));
    EXPECT_FALSE(pwm.state_at(80e-6));
}

TEST(PWMVoltageSource, CallbackIsCachedPerTimePoint) {
    PWMVoltageSource pwm("P", PWMParams{});
    int calls = 0;
    pwm.set_duty_callback([&](double) {
        ++calls;
        return 1.7;
    });
    EXPECT_DOUBLE_EQ(pwm.duty_at(0.5), 1.0);
    EXPECT_DOUBLE_EQ(pwm.duty_at(0.5 + 1e-16), 1.0);
    EXPECT_EQ(calls, 1);
    pwm.duty_at(0.6);
    EXPECT_EQ(calls, 2);
    // below 1 s the tolerance is absolute
    pwm.duty_at(1e-3);
    pwm.duty_at(1e-3 + 5e-16);
    EXPECT_EQ(calls, 3);
    // The time read before the last is kept too (a step reads its end and an edge search
    // point by turns); the one before that is not.
    pwm.duty_at(0.6);
    EXPECT_EQ(calls, 3);
    pwm.duty_at(0.5);
    EXPECT_EQ(calls, 4);
    pwm.clear_duty_callback();
    EXPECT_DOUBLE_EQ(pwm.duty_at(0.5), 0.5);
}

// Within the edge tolerance a time counts as on an edge. The tolerance follows the rounding of
// the time itself: a period of 1e12 s does not make the first millisecond "just before" the
// period's end, and a phase of 1e17 rad (1.6e16 turns) does not swallow the time it shifts.
TEST(PWMVoltageSource, EdgeToleranceIsBoundedByTheTime) {
    PWMParams slow;
    slow.v_high = 5.0;
    slow.frequency = 1e-12;
    const PWMVoltageSource pwm("P", slow);
    for (const double t : {1e-9, 1e-3, 1.0, 4.9e11}) {
        EXPECT_EQ(pwm.voltage_at(t), 5.0) << t;
        EXPECT_EQ(pwm.voltage_before(t), 5.0) << t;
    }
    EXPECT_EQ(pwm.voltage_at(5e11 + 1.0), 0.0);
    EXPECT_EQ(pwm.voltage_before(5e11), 5.0);  // the level the edge leaves
    EXPECT_EQ(pwm.voltage_at(5e11), 0.0);

    PWMParams turned;
    turned.frequency = 1e3;
    turned.phase = 1e17;
    PWMParams reduced = turned;
    reduced.phase = 3.624696570084906;  // 1e17 less its whole turns of 2 pi, in 120-digit arithmetic
    const PWMVoltageSource many("M", turned);
    const PWMVoltageSource few("F", reduced);
    int high = 0;
    for (int k = 0; k < 1000; ++k) {  // one whole period
        const double t = 1e-3 + (k + 0.5) * 1e-6;
        EXPECT_EQ(many.voltage_at(t), few.voltage_at(t)) << t;
        high += many.voltage_at(t) > 0.5 ? 1 : 0;
    }
    EXPECT_NEAR(high, 500, 2);
}

// Within a run an edge within its reach of a time is at that time: after it for the level
// at the time, before it for the level just before (the run's scheduler counts it passed or
// reached there alike). Without a reach the sources' own rounding tolerance applies: an edge
// 1e-13 s away is 1e-13 s away. A 10 V, 10 kHz PWM and a pulse, both turning on at 50 us.
TEST(SourceLevels, AnEdgeWithinTheRunsReachIsAtTheTime) {
    PWMParams square;
    square.v_high = 10.0;
    square.phase = std::numbers::pi;  // on from 50 us
    const PWMVoltageSource pwm("P", square);
    PulseParams step;
    step.v_pulse = 10.0;
    step.t_delay = 50e-6;
    step.t_rise = 0.0;
    step.t_width = 20e-6;
    const PulseVoltageSource pulse("U", step);
    struct ReachCase {
        double t;
        double reach;
        double at;
        double before;
    };
    for (const ReachCase c : {ReachCase{50e-6 - 1e-13, 0.0, 0.0, 0.0},
                              {50e-6 - 1e-13, 4e-13, 10.0, 0.0},
                              {50e-6 + 1e-13, 0.0, 10.0, 10.0},
                              {50e-6 + 1e-13, 4e-13, 10.0, 0.0}}) {
        EXPECT_EQ(pwm.voltage_at(c.t, c.reach), c.at) << c.t << " " << c.reach;
        EXPECT_EQ(pwm.voltage_before(c.t, c.reach), c.before) << c.t << " " << c.reach;
        EXPECT_EQ(pulse.voltage_at(c.t, c.reach), c.at) << c.t << " " << c.reach;
        EXPECT_EQ(pulse.voltage_before(c.t, c.reach), c.before) << c.t << " " << c.reach;
    }
}

// With a duty callback the source turns off where the time since the period's start meets
// the on time of the duty at that same instant; the levels either side of that instant agree
// with it. Here duty(t) = 0.3 + 100 t at 1 kHz: t = (0.3 + 100 t) 1e-3 gives t = 1/3 ms in
// the first period, and t - 1 ms = (0.3 + 100 t) 1e-3, t = 1.3 / 0.9 ms, in the second.
TEST(PWMVoltageSource, DutyEdgeMeetsTheDutyOfItsOwnInstant) {
    PWMParams params;
    params.frequency = 1e3;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct EdgeCase {
        double t;
        double end;
        double probe;
        double expected;  // NaN: none
    };
    for (const EdgeCase c : {EdgeCase{0.0, 1e-3, nan, 1.0 / 3.0 * 1e-3}, {0.1e-3, 0.9e-3, 0.5e-3, 1.0 / 3.0 * 1e-3},
                             {0.1e-3, 0.9e-3, 0.2e-3, 1.0 / 3.0 * 1e-3}, {1.05e-3, 2e-3, nan, 1.3e-3 / 0.9},
                             {0.0, 0.3e-3, nan, nan}, {0.4e-3, 1e-3, nan, nan}}) {
        PWMVoltageSource pwm("P", params);
        pwm.set_duty_callback([](double t) { return 0.3 + 100.0 * t; });
        const std::optional<double> edge = pwm.duty_edge(c.t, c.end, c.probe);
        if (std::isnan(c.expected)) {
            EXPECT_FALSE(edge.has_value()) << c.t << " to " << c.end;
            continue;
        }
        ASSERT_TRUE(edge.has_value()) << c.t << " to " << c.end;
        EXPECT_NEAR(*edge, c.expected, 1e-15) << c.t << " to " << c.end;
        EXPECT_EQ(pwm.voltage_before(*edge), 1.0);
        EXPECT_EQ(pwm.voltage_at(*edge), 0.0);
    }
}

// Once a period's turn-off is placed, its levels follow from it: a duty that reads
// differently at every call neither moves the edge nor turns the source on again.
TEST(PWMVoltageSource, PlacedTurnOffSettlesItsPeriod) {
    PWMParams params;
    params.frequency = 1e3;
    PWMVoltageSource pwm("P", params);
    int calls = 0;
    pwm.set_duty_callback([&](double) { return ++calls % 2 == 1 ? 0.9 : 0.1; });
    const std::optional<double> edge = pwm.duty_edge(0.0, 1e-3, 0.5e-3);
    ASSERT_TRUE(edge.has_value());
    const int settled = calls;
    for (int k = 1; k < 100; ++k) {
        const double t = k * 1e-5;
        EXPECT_EQ(pwm.voltage_at(t), t < *edge ? 1.0 : 0.0) << t;
        EXPECT_EQ(pwm.duty_edge(t, 1e-3, t + 1e-5), t < *edge ? edge : std::nullopt) << t;
    }
    EXPECT_EQ(calls, settled);
    // The next period is read afresh; a new callback forgets the plan.
    pwm.voltage_at(1.5e-3);
    EXPECT_EQ(calls, settled + 1);
    pwm.set_duty_callback([](double) { return 0.5; });
    EXPECT_EQ(pwm.voltage_at(0.6e-3), 0.0);
    EXPECT_EQ(pwm.voltage_at(0.4e-3), 1.0);
}

// The level is asked for several times at one time point; whatever changed in between
// (a parameter, the duty, a callback that answers differently once its cache moved on)
// shows at the next call.
TEST(PWMVoltageSource, LevelAtOneTimeFollowsEveryChange) {
    const double t = 3e-5;  // inside the on-time at duty 0.5, past it at 0.25
    PWMVoltageSource pwm("P", PWMParams{});
    EXPECT_DOUBLE_EQ(pwm.voltage_at(t), 1.0);
    pwm.params().v_high = 7.0;
    EXPECT_DOUBLE_EQ(pwm.voltage_at(t), 7.0);
    pwm.set_duty(0.25);
    EXPECT_DOUBLE_EQ(pwm.voltage_at(t), 0.0);
    pwm.params().phase = 1.5 * 3.141592653589793;  // t lands 5 us into the next period
    EXPECT_DOUBLE_EQ(pwm.voltage_at(t), 7.0);

    PWMVoltageSource driven("D", PWMParams{});
    int calls = 0;
    driven.set_duty_callback([&](double) { return ++calls == 1 ? 0.5 : 0.25; });
    EXPECT_DOUBLE_EQ(driven.voltage_at(t), 1.0);
    EXPECT_DOUBLE_EQ(driven.voltage_at(t), 1.0);
    EXPECT_EQ(calls, 1);
    driven.duty_at(2 * t);
    driven.duty_at(3 * t);
    EXPECT_DOUBLE_EQ(driven.voltage_at(t), 0.0);
    EXPECT_EQ(calls, 4);
}

// A level kept across the times of a stretch between edges gives, at every time, the bits a
// source evaluating afresh gives: on time axes built from steps (edges reached a rounding
// early or late), at the doubles next to each edge, going back in time, and after edits.
TEST(PWMVoltageSource, LevelKeptBetweenEdgesMatchesAFreshEvaluation) {
    struct Case {
        const char* name;
        PWMParams params;
        double step;
    };
    PWMParams shifted;
    shifted.frequency = 1e5;
    shifted.phase = 3.141592653589793;
    PWMParams dead;
    dead.frequency = 3e3;
    dead.duty = 0.3;
    dead.dead_time = 1e-5;
    PWMParams ramps;
    ramps.frequency = 1e5;
    ramps.rise_time = 1e-7;
    ramps.fall_time = 2e-7;
    PWMParams full;
    full.frequency = 1e5;
    full.duty = 1.0;
    PWMParams none;
    none.frequency = 1e5;
    none.duty = 0.0;
    PWMParams odd;
    odd.frequency = 1.0 / 3e-6;
    odd.duty = 1.0 / 3.0;
    odd.phase = -1.0;
    for (const Case& c : {Case{"plain", PWMParams{}, 1e-6}, Case{"shifted", shifted, 1e-7},
                          Case{"dead time", dead, 1e-6}, Case{"ramps", ramps, 1e-8}, Case{"duty 1", full, 1e-7},
                          Case{"duty 0", none, 1e-7}, Case{"odd period", odd, 1e-7 / 3.0}}) {
        PWMVoltageSource kept("K", c.params);
        const auto fresh = [&](double t) { return PWMVoltageSource("F", kept.params()).voltage_at(t); };
        const auto same = [&](double t) {
            const double a = kept.voltage_at(t);
            const double b = fresh(t);
            return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
        };
        const double period = 1.0 / c.params.frequency;
        double t = 0.0;
        for (int k = 0; k < 20000; ++k) {
            ASSERT_TRUE(same(t)) << c.name << " t " << t;
            t += c.step;
        }
        for (int k = 0; k < 2000; ++k) {
            // Each edge and the doubles on either side of it, in and out of order.
            const double edge = (k / 2) * 0.5 * period + (k % 2) * c.params.duty * period;
            for (const double at : {std::nextafter(edge, 0.0), edge, std::nextafter(edge, 1.0), edge - 1e-12,
                                    edge + 1e-12, edge - 0.25 * period}) {
                ASSERT_TRUE(same(at)) << c.name << " t " << at;
            }
        }
        t = 3.5 * period;
        ASSERT_TRUE(same(t)) << c.name;
        kept.params().duty = 0.9;  // an edit between two times of one stretch
        ASSERT_TRUE(same(t + 0.1 * period)) << c.name;
        kept.params().v_high = 5.0;
        ASSERT_TRUE(same(t + 0.2 * period)) << c.name;
        kept.params().phase += 1.0;
        ASSERT_TRUE(same(t + 0.3 * period)) << c.name;
    }

    // A duty that moves with time: the kept level holds only for the duty it was formed with.
    const auto duty = [](double t) { return t < 2e-4 ? 0.5 : 0.5 + 0.4 * std::sin(1e4 * t); };
    PWMVoltageSource kept("K", PWMParams{});
    kept.set_duty_callback(duty);
    int calls = 0;
    PWMVoltageSource counted("C", PWMParams{});
    counted.set_duty_callback([&](double t) {
        ++calls;
        return duty(t);
    });
    for (int k = 0; k < 10000; ++k) {
        const double t = k * 1e-7;
        PWMVoltageSource fresh("F", PWMParams{});
        fresh.set_duty_callback(duty);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(kept.voltage_at(t)), std::bit_cast<std::uint64_t>(fresh.voltage_at(t)))
            << "t " << t;
        counted.voltage_at(t);
        counted.voltage_at(t);
    }
    EXPECT_EQ(calls, 10000);  // once per time point, as the callback's own cache allows
}

TEST(PWMVoltageSource, FailingCallbacks) {
    PWMVoltageSource pwm("P", PWMParams{});
    pwm.set_duty_callback(PWMVoltageSource::DutyCallback{});
    EXPECT_THROW(pwm.duty_at(0.0), std::bad_function_call);

    bool fail = false;
    pwm.set_duty_callback([&](double) -> double {
        if (fail) {
            throw std::runtime_error("boom");
        }
        return 0.25;
    });
    EXPECT_DOUBLE_EQ(pwm.duty_at(1.0), 0.25);
    fail = true;
    EXPECT_THROW(pwm.duty_at(2.0), std::runtime_error);
    EXPECT_DOUBLE_EQ(pwm.latest_callback_reading().time, 1.0);  // cache as before the failing call
    EXPECT_DOUBLE_EQ(pwm.duty_at(1.0), 0.25);
}

// A callback that replaces or clears itself while it runs: the running one finishes (its
// captures intact, which the sanitizer build checks) and answers this reading; the next
// reading, at the same time, asks what replaced it.
TEST(PWMVoltageSource, ACallbackMayReplaceItselfWhileItRuns) {
    struct Swap {
        const char* name;
        std::function<void(PWMVoltageSource&)> apply;
        double next_duty;  // params().duty is 0.5
    };
    const std::vector<Swap> swaps{
        {"clear_duty_callback", [](PWMVoltageSource& p) { p.clear_duty_callback(); }, 0.5},
        {"set_duty", [](PWMVoltageSource& p) { p.set_duty(0.25); }, 0.25},
        {"another callback", [](PWMVoltageSource& p) { p.set_duty_callback([](double) { return 0.75; }); }, 0.75},
    };
    for (const Swap& swap : swaps) {
        PWMVoltageSource pwm("P", PWMParams{});
        // Captures that live in the callable only: freed with it, read after the swap.
        const std::string label(64, 'x');
        int calls = 0;
        pwm.set_duty_callback([&swap, &pwm, &calls, label](double) {
            ++calls;
            swap.apply(pwm);
            return label.size() == 64 ? 0.9 : 0.0;
        });
        EXPECT_DOUBLE_EQ(pwm.duty_at(1e-3), 0.9) << swap.name;
        EXPECT_DOUBLE_EQ(pwm.duty_at(1e-3), swap.next_duty) << swap.name;
        EXPECT_EQ(calls, 1) << swap.name;
    }

    // Installing an equal callable from inside: each reading is a call of the newest one.
    PWMVoltageSource pwm("P", PWMParams{});
    int calls = 0;
    std::function<double(double)> reinstall;
    reinstall = [&](double) {
        ++calls;
        pwm.set_duty_callback(reinstall);
        return 0.3;
    };
    pwm.set_duty_callback(reinstall);
    EXPECT_DOUBLE_EQ(pwm.duty_at(2e-3), 0.3);
    EXPECT_DOUBLE_EQ(pwm.duty_at(2e-3), 0.3);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(pwm.has_duty_callback());
}

TEST(SineVoltageSource, Waveform) {
    SineParams params;
    params.offset = 1.0;
    params.amplitude = 2.0;
    SineVoltageSource sine("S", params);
    EXPECT_NEAR(sine.voltage_at(0.005), 3.0, 1e-12);
    EXPECT_NEAR(sine.voltage_at(0.0), 1.0, 1e-12);
}

// From t0 with f * t0 whole, the source reads sin(2 pi f (t - t0) + phase) at every stored
// time t, t - t0 being exact. Formed as 2 pi f t, the phase carried the rounding of billions
// of radians: 1e-5 V off at 1e7 s, a noise that no step length resolves.
TEST(SineVoltageSource, HoldsItsPhaseFarFromZero) {
    struct FarCase {
        double frequency;
        double t0;
    };
    for (const FarCase c : {FarCase{1e3, 0.0}, {1e3, 1e7}, {50.0, 1e6}, {1e3, -1000.0}, {20e3, 3.5e6}}) {
        SineParams params;
        params.amplitude = 2.0;
        params.frequency = c.frequency;
        params.phase = 0.3;
        const SineVoltageSource sine("S", params);
        for (const double x : {0.0, 1.234e-4, 3.7e-3, 0.25 / c.frequency}) {
            const double t = c.t0 + x;
            const double elapsed = t - c.t0;
            EXPECT_NEAR(sine.voltage_at(t), 2.0 * std::sin(2.0 * std::numbers::pi * c.frequency * elapsed + 0.3), 1e-12)
                << c.t0 << " + " << x;
        }
    }
}

TEST(PulseVoltageSource, SingleAndPeriodicPulses) {
    PulseVoltageSource single("P", PulseParams{});
    EXPECT_NEAR(single.voltage_at(5e-10), 0.5, 1e-12);
    EXPECT_DOUBLE_EQ(single.voltage_at(5e-7), 1.0);
    EXPECT_DOUBLE_EQ(single.voltage_at(2e-6), 0.0);

    PulseParams params;
    params.period = 1e-5;
    params.t_delay = 1e-6;
    PulseVoltageSource periodic("P", params);
    EXPECT_DOUBLE_EQ(periodic.voltage_at(1.15e-5), 1.0);
    EXPECT_DOUBLE_EQ(periodic.voltage_at(5e-7), 0.0);

    PulseParams square;
    square.t_rise = 0.0;
    square.t_fall = 0.0;
    PulseVoltageSource sharp("P", square);
    EXPECT_DOUBLE_EQ(sharp.voltage_at(0.0), 1.0);
    EXPECT_DOUBLE_EQ(sharp.voltage_at(1e-6), 0.0);
}

TEST(DeviceRecords, DefaultsAndNumbering) {
    EXPECT_EQ(static_cast<int>(DeviceType::Switch), 6);
    EXPECT_EQ(static_cast<int>(DeviceType::MOSFET), 7);
    EXPECT_EQ(DeviceVariant(IdealSwitch("S")).index(), 6u);
    EXPECT_EQ(DeviceVariant(MOSFET()).index(), 8u);

    MOSFET m;
    EXPECT_EQ(m.name(), "");
    EXPECT_DOUBLE_EQ(m.params().vth, 2.0);
    EXPECT_DOUBLE_EQ(m.params().lambda_, 0.01);
    IGBT q("Q");
    EXPECT_DOUBLE_EQ(q.params().g_on, 1e4);
    EXPECT_FALSE(q.is_conducting());
    Capacitor c("C", 1e-6, 2.0);
    EXPECT_DOUBLE_EQ(c.previous_voltage, 2.0);
    EXPECT_DOUBLE_EQ(c.dt, 1e-6);
    VoltageSource v("V", 5.0);
    EXPECT_EQ(v.branch_index, -1);
}

TEST(SourceEdges, LevelBeforeAndAfterAnEdge) {
    // A step that ends on an edge is integrated with the level before it, the steps after it
    // with the level after it; between edges both readings agree. Times on an edge reached a
    // rounding error early or late (sums of steps) count as on it.
    PWMParams square;  // 1 V / 0 V, 10 kHz, duty 0.5: rises at 0, falls at 50 us
    const PWMVoltageSource pwm("P", square);
    PWMParams ramps;
    ramps.rise_time = 1e-5;
    ramps.fall_time = 2e-5;
    const PWMVoltageSource ramped("R", ramps);
    PulseParams sharp;
    sharp.t_delay = 1e-6;
    sharp.t_rise = 0.0;
    sharp.t_fall = 0.0;
    sharp.t_width = 2e-6;
    sharp.period = 1e-5;
    const PulseVoltageSource pulse("U", sharp);
    const auto levels = [](const auto& source, double t) {
        return std::pair<double, double>{source.voltage_at(t), source.voltage_before(t)};
    };
    const double early = 1.0 - 1e-15;
    const double late = 1.0 + 1e-15;
    struct Case {
        const char* name;
        std::pair<double, double> levels;  // after, before
        double after;
        double before;
    };
    const Case cases[] = {
        {"PWM rising edge", levels(pwm, 1e-4), 1.0, 0.0},
        {"PWM rising edge, late", levels(pwm, 1e-4 * late), 1.0, 0.0},
        {"PWM falling edge, early", levels(pwm, 5e-5 * early), 0.0, 1.0},
        {"PWM falling edge, late", levels(pwm, 1.5e-4 * late), 0.0, 1.0},
        {"PWM between edges", levels(pwm, 2e-5), 1.0, 1.0},
        {"ramped PWM is continuous", levels(ramped, 6e-5), 0.5, 0.5},
        {"pulse rises", levels(pulse, 1.1e-5), 1.0, 0.0},
        {"pulse rises, early", levels(pulse, 1.1e-5 * early), 1.0, 0.0},
        {"pulse falls", levels(pulse, 3e-6), 0.0, 1.0},
        {"pulse before its delay", levels(pulse, 5e-7), 0.0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(c.levels.first, c.after, 1e-12) << c.name;
        EXPECT_NEAR(c.levels.second, c.before, 1e-12) << c.name;
    }
}
