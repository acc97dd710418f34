/*
 * Checks the control blocks that a MixedCircuit fixture runs: add registers a block by type, name,
 * node indices, numeric params and text metadata, and step evaluates every block on one sample
 * vector at one time, returning a Channels map from block names (and names such as "P.duty") to
 * outputs. Static blocks are checked one sample at a time. Stateful blocks (integrator,
 * differentiator, rate limiter, transfer function, delay, sample/hold, state machine, PWM
 * generator, PI and PID) are checked over successive calls at rising times, with their kept state
 * read back from circuit fields such as control_values, delay_buffers and the transfer histories.
 * Lookup point parsing, lookup evaluation and the output limits are checked through their free
 * functions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/mixed_domain_fixture.hpp"
#include "tarvex/core/control_blocks.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::testing;

namespace {

using tarvex::testing::nan_value;

// One single-sample case: the nodes index into x, and the block's output must equal expected.
struct StaticCase {
    const char* label;
    const char* type;
    std::vector<int> nodes;
    Params params;
    Metadata metadata;
    std::vector<double> x;
    double expected;
};

}  // namespace

TEST(ControlBlocks, StaticBlocksOnOneSample) {
    // Worked values: gain 2 and offset 1 on input 3 give 7. Swapped limits 10 and 2 are taken as
    // the range [2, 10], so 7 passes and 0 * 2 + 1 = 1 rises to 2. Two nodes give the difference 3
    // - 1 = 2 before gain. The limiter gives (3 - 1) * 10 = 20, capped at 5. The op_amp saturates
    // at its own rails of +-15 and ignores output_max and gain. With open loop gain 10 it gives 10
    // * 0.1 = 1. Upper-case "DIV" is not recognised and adds. Mux indices round half away from
    // zero, and any index out of range or NaN selects the first input.
    const std::vector<StaticCase> cases{
        {"gain with offset", "gain", {0, -1}, {{"gain", 2}, {"offset", 1}}, {}, {3}, 7},
        {"gain above output_max", "gain", {0, -1}, {{"gain", 2}, {"offset", 1}, {"output_max", 5}}, {}, {3}, 5},
        {"swapped limits inside", "gain", {0, -1}, {{"gain", 2}, {"offset", 1}, {"min", 10}, {"max", 2}}, {}, {3}, 7},
        {"swapped limits below", "gain", {0, -1}, {{"gain", 2}, {"offset", 1}, {"min", 10}, {"max", 2}}, {}, {0}, 2},
        {"rail keys limit a gain", "gain", {0}, {{"rail_low", -1}}, {}, {-4}, -1},
        {"gain of a difference", "gain", {0, 1}, {}, {}, {3, 1}, 2},
        {"sum", "sum", {0, 1}, {{"gain", 2}}, {}, {3, 1}, 8},
        {"subtraction", "subtraction", {0, 1}, {{"offset", -1}}, {}, {3, 1}, 1},
        {"limiter", "limiter", {0, 1}, {{"gain", 10}, {"max", 5}}, {}, {3, 1}, 5},
        {"op_amp default rails", "op_amp", {0, 1}, {}, {}, {1, 0}, 15},
        {"op_amp negative rail", "op_amp", {0, 1}, {}, {}, {0, 1}, -15},
        {"op_amp ignores output_max", "op_amp", {0, 1}, {{"output_max", 5}}, {}, {1, 0}, 15},
        {"op_amp custom rail", "op_amp", {0, 1}, {{"rail_high", 3}}, {}, {1, 0}, 3},
        {"op_amp linear region", "op_amp", {0, 1}, {{"open_loop_gain", 10}, {"gain", 99}}, {}, {0.5, 0.4}, 1},
        {"math add by default", "math_block", {0, 1}, {}, {}, {3, 1}, 4},
        {"math sub", "math_block", {0, 1}, {}, {{"operation", "sub"}}, {3, 1}, 2},
        {"math mul", "math_block", {0, 1}, {}, {{"operation", "mul"}}, {3, 2}, 6},
        {"math div", "math_block", {0, 1}, {}, {{"operation", "div"}}, {3, 2}, 1.5},
        {"math div by zero", "math_block", {0, 1}, {}, {{"operation", "div"}}, {3, 0}, 0},
        {"math DIV adds", "math_block", {0, 1}, {}, {{"operation", "DIV"}}, {3, 2}, 5},
        {"math ignores limits", "math_block", {0, 1}, {{"max", 1}}, {}, {3, 2}, 5},
        {"mux default picks first", "signal_mux", {0, 1, 2}, {}, {}, {4, 5, 6}, 4},
        {"mux index 1.4", "signal_mux", {0, 1, 2}, {{"select_index", 1.4}}, {}, {4, 5, 6}, 5},
        {"mux index 1.5 rounds up", "signal_mux", {0, 1, 2}, {{"select_index", 1.5}}, {}, {4, 5, 6}, 6},
        {"mux index 0.5 rounds away", "signal_mux", {0, 1, 2}, {{"select_index", 0.5}}, {}, {4, 5, 6}, 5},
        {"mux index past the end", "signal_mux", {0, 1, 2}, {{"select_index", 3}}, {}, {4, 5, 6}, 4},
        {"mux negative index", "signal_mux", {0, 1, 2}, {{"select_index", -2}}, {}, {4, 5, 6}, 4},
        {"mux huge index", "signal_mux", {0, 1, 2}, {{"select_index", 1e300}}, {}, {4, 5, 6}, 4},
        {"mux NaN index", "signal_mux", {0, 1, 2}, {{"select_index", nan_value}}, {}, {4, 5, 6}, 4},
        {"demux", "signal_demux", {1, 0}, {}, {}, {4, 5}, 5},
        {"comparator above", "comparator", {0, 1}, {{"threshold", 1}, {"high", 5}}, {}, {3, 1}, 5},
        {"comparator at threshold", "comparator", {0, 1}, {{"threshold", 2}, {"low", -1}}, {}, {3, 1}, -1},
        {"empty lookup passes input", "lookup_table", {0, 1}, {}, {}, {3, 1}, 2},
        {"ground and missing nodes read 0", "sum", {-1, 7}, {}, {}, {3, 1}, 0},
        {"node past the system size reads 0", "gain", {5}, {}, {}, {1, 2, 3}, 0},
    };
    // A fresh fixture per case, so no state carries from one block to the next.
    for (const StaticCase& c : cases) {
        MixedCircuit m(3);
        m.add(c.type, "B", c.nodes, c.params, c.metadata);
        const Channels channels = m.step(c.x, 0.0);
        EXPECT_DOUBLE_EQ(channels.at("B"), c.expected) << c.label;
    }
}

// The sign of the hysteresis does not matter: +0.4 and -0.4 both give the band 0.8 to 1.2 around
// the threshold.
TEST(ControlBlocks, ComparatorHysteresisBand) {
    MixedCircuit m(1);
    m.add("comparator", "C", {0}, {{"threshold", 1.0}, {"hysteresis", 0.4}});
    m.add("hysteresis", "H", {0}, {{"threshold", 1.0}, {"hysteresis", -0.4}});
    // On above 1.2, off below 0.8, unchanged inside the band.
    const std::vector<std::pair<double, double>> inputs{{1.1, 0}, {1.25, 1}, {0.9, 1}, {0.81, 1},
                                                         {0.79, 0}, {1.19, 0}, {1.21, 1}};
    double t = 0.0;
    for (auto [input, expected] : inputs) {
        const Channels channels = m.step({input}, t += 1e-3);
        EXPECT_EQ(channels.at("C"), expected) << input;
        EXPECT_EQ(channels.at("H"), expected) << input;
    }
}

// h = 1/1024 is exact in binary, so the running sums can be compared with DOUBLE_EQ.
TEST(ControlBlocks, IntegratorOfAConstant) {
    MixedCircuit m(1);
    m.add("integrator", "I", {0});
    m.add("integrator", "Ilim", {0}, {{"output_max", 0.01}});
    const double h = 1.0 / 1024.0;
    for (int k = 0; k <= 20; ++k) {
        const Channels channels = m.step({2.0}, k * h);
        // The call at t = 0 adds nothing; each later call adds input times the elapsed time.
        EXPECT_DOUBLE_EQ(channels.at("I"), 2.0 * k * h) << k;
        // The limited copy stops at 0.01 from k = 6 on, where 2 * 6 / 1024 = 0.0117.
        EXPECT_DOUBLE_EQ(channels.at("Ilim"), std::min(2.0 * k * h, 0.01)) << k;
    }
}

TEST(ControlBlocks, DifferentiatorAndRateLimiterOnARamp) {
    MixedCircuit m(1);
    m.add("differentiator", "D", {0});
    m.add("rate_limiter", "R", {0}, {{"rising_rate", 100.0}});
    const double h = 1e-3;
    // Ramp of 5 V/s for the differentiator, then a step the limiter slews at 100 V/s.
    EXPECT_EQ(m.step({0.0}, 0.0).at("D"), 0.0);
    Channels channels = m.step({5 * h}, h);
    // (5h - 0) / h = 5 V/s, well under the limiter's 100 V/s, so R follows the input.
    EXPECT_NEAR(channels.at("D"), 5.0, 1e-9);
    EXPECT_NEAR(channels.at("R"), 5 * h, 1e-12);
    channels = m.step({1.0}, 2 * h);
    // A 100 V/s limit allows 100 * 1e-3 = 0.1 V per step toward the input of 1.0.
    EXPECT_NEAR(channels.at("R"), 5 * h + 0.1, 1e-12);
    channels = m.step({-1.0}, 3 * h);
    EXPECT_NEAR(channels.at("R"), 5 * h, 1e-12);  // falling rate defaults to the rising one
}

TEST(ControlBlocks, FirstOrderTransferFunction) {
    MixedCircuit m(1);
    // With den [1, -0.5], y[k] - 0.5 y[k-1] = u[k]; AVG is the mean of the current and previous
    // input, and its den is plain text "1".
    m.add("transfer_function", "TF", {0}, {}, {{"num", "[1]"}, {"den", "[1, -0.5]"}});
    m.add("transfer_function", "AVG", {0}, {}, {{"num", "[0.5, 0.5]"}, {"den", "1"}});
    // A den whose leading coefficient is 0 cannot be used, so the block falls back to a
    // first-order filter with a gain of 0.2 per step.
    m.add("transfer_function", "FALLBACK", {0}, {}, {{"num", "[1]"}, {"den", "[0, 1]"}});
    // An unparsable num falls back the same way, but with its alpha param of 0.5.
    m.add("transfer_function", "BROKEN", {0}, {{"alpha", 0.5}}, {{"num", "[1, 2"}, {"den", "[1]"}});
    const std::vector<double> inputs{1, 1, 1, 1, 3, 3};
    double tf = 0.0;
    double filtered = 0.0;
    double broken = 0.0;
    double previous_input = 0.0;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const Channels channels = m.step({inputs[k]}, 1e-3 * static_cast<double>(k));
        tf = inputs[k] + 0.5 * tf;  // y[k] = u[k] + 0.5 y[k-1]
        filtered += 0.2 * (inputs[k] - filtered);
        broken += 0.5 * (inputs[k] - broken);
        EXPECT_DOUBLE_EQ(channels.at("TF"), tf) << k;
        EXPECT_DOUBLE_EQ(channels.at("AVG"), 0.5 * (inputs[k] + previous_input)) << k;
        EXPECT_DOUBLE_EQ(channels.at("FALLBACK"), filtered) << k;
        EXPECT_DOUBLE_EQ(channels.at("BROKEN"), broken) << k;
        previous_input = inputs[k];
    }
    // A later call at a widely spaced time still advances the recurrence by one sample.
    EXPECT_DOUBLE_EQ(m.step({1}, 1.0).at("TF"), 1.0 + 0.5 * tf);
    // TF keeps one past output (one more den coefficient than the current one); AVG keeps two
    // inputs.
    EXPECT_EQ(m.circuit.transfer_output_history.at("TF").size(), 1u);
    EXPECT_EQ(m.circuit.transfer_input_history.at("AVG").size(), 2u);
}

TEST(ControlBlocks, DelayBlockOnARamp) {
    MixedCircuit m(1);
    // A delay of 1e-3 at steps of 1e-4 is 10 steps; with no delay param, D0 passes its input
    // through.
    m.add("delay_block", "D", {0}, {{"delay", 1e-3}});
    m.add("delay_block", "D0", {0});
    const double h = 1e-4;
    for (int k = 0; k <= 40; ++k) {
        const double t = k * h;
        const Channels channels = m.step({1000.0 * t}, t);
        EXPECT_EQ(channels.at("D0"), 1000.0 * t) << k;
        if (k < 10) {
            // Before the first 1e-3 of history exists, the delayed output is 0.
            EXPECT_EQ(channels.at("D"), 0.0) << k;
        } else {
            // After that the output is the ramp 1 ms earlier, within round-off from interpolation.
            EXPECT_NEAR(channels.at("D"), 1000.0 * (t - 1e-3), 1e-9) << k;
        }
    }
    // The histories stay bounded: a delay keeps about delay/h samples, no delay keeps one.
    EXPECT_LE(m.circuit.delay_buffers.at("D").size(), 25u);
    EXPECT_EQ(m.circuit.delay_buffers.at("D0").size(), 1u);
}

TEST(ControlBlocks, DelayBlockInterpolatesBetweenSamples) {
    // The calls are unevenly spaced, so the delayed value comes from stored sample times, not from
    // a count of samples.
    MixedCircuit m(1);
    m.add("delay_block", "D", {0}, {{"delay", 0.25}});
    m.step({0.0}, 0.0);
    m.step({10.0}, 0.5);
    EXPECT_DOUBLE_EQ(m.step({20.0}, 0.75).at("D"), 10.0);  // target 0.5
    EXPECT_DOUBLE_EQ(m.step({30.0}, 0.875).at("D"), 15.0);  // target 0.625, halfway from 0.5 to 0.75
}

TEST(ControlBlocks, SampleHoldTakesASamplePerPeriod) {
    MixedCircuit m(1);
    // With input 100 t, the held value shows when the sample was taken: 0 until 0.25, then 25,
    // then 50.
    m.add("sample_hold", "SH", {0}, {{"sample_period", 0.25}});
    const std::vector<std::pair<double, double>> steps{{0.0, 0.0}, {0.125, 0.0}, {0.25, 25.0}, {0.375, 25.0},
                                                        {0.5, 50.0}};
    for (auto [t, expected] : steps) {
        EXPECT_EQ(m.step({100.0 * t}, t).at("SH"), expected) << t;
    }
}

// Whatever the calls' spacing, a sample_hold takes its samples at the first call on or after
// each instant k * period (a call a rounding short of it counts), and holds the input of that
// call: a late call does not move the instants after it.
TEST(ControlBlocks, SampleHoldSamplesOnItsClockWhateverTheSteps) {
    constexpr double period = 100e-6;
    constexpr double stop = 3e-3;
    struct Steps {
        const char* label;
        double step;
        bool accumulated;  // times summed step by step rather than k * step
    };
    for (const Steps& steps : {Steps{"1 us by index", 1e-6, false}, Steps{"1 us summed", 1e-6, true},
                               Steps{"1.03 us", 1.03e-6, false}, Steps{"0.7 us summed", 0.7e-6, true},
                               Steps{"37 us", 37e-6, false}}) {
        MixedCircuit m(1);
        m.add("sample_hold", "SH", {0}, {{"sample_period", period}});
        std::vector<double> times;
        // Times built as k * step land on instants exactly; summed times gather round-off and can
        // fall just short of an instant.
        for (double t = 0.0; t <= stop; ) {
            times.push_back(t);
            t = steps.accumulated ? t + steps.step : static_cast<double>(times.size()) * steps.step;
        }
        // The first call at or after each instant, found from the times alone.
        std::vector<double> expected_sample_times;
        // The reference takes, for each instant k * period, the first call no more than 1e-12
        // before it; a call that is first for two instants is recorded once.
        for (int k = 0; k * period <= times.back() + 1e-12; ++k) {
            for (const double t : times) {
                if (t >= k * period - 1e-12) {
                    if (expected_sample_times.empty() || expected_sample_times.back() != t) {
                        expected_sample_times.push_back(t);
                    }
                    break;
                }
            }
        }
        std::vector<double> sample_times;
        for (const double t : times) {
            // The input is its own time, so the held value says when it was taken.
            const double held = m.step({t}, t).at("SH");
            // The held value equals the current time only on the call that took the sample; later
            // calls hold an earlier time.
            if (held == t) {
                sample_times.push_back(t);
            }
        }
        EXPECT_EQ(sample_times, expected_sample_times) << steps.label;
    }
}

TEST(ControlBlocks, StateMachineModes) {
    MixedCircuit m(2);
    // With no mode set, the block toggles on each rising input; "Set-Reset" and "LEVEL" show the
    // mode text is matched without regard to case.
    m.add("state_machine", "T", {0});
    m.add("state_machine", "SR", {0, 1}, {{"high", 5}}, {{"mode", "Set-Reset"}});
    m.add("state_machine", "L", {0}, {}, {{"mode", "LEVEL"}});
    struct Row {
        double a, b, toggle, set_reset, level;
    };
    // The toggle flips at once on its first sample: the remembered input starts at 0.
    const std::vector<Row> rows{{1, 0, 1, 5, 1}, {1, 0, 1, 5, 1}, {0, 0, 1, 5, 0}, {1, 1, 0, 0, 1},
                                {0, 0, 0, 0, 0}, {1, 0, 1, 5, 1}};
    double t = 0.0;
    for (const Row& r : rows) {
        const Channels channels = m.step({r.a, r.b}, t);
        EXPECT_EQ(channels.at("T"), r.toggle) << t;
        EXPECT_EQ(channels.at("SR"), r.set_reset) << t;
        EXPECT_EQ(channels.at("L"), r.level) << t;
        t += 1e-3;
    }
}

TEST(ControlBlocks, PwmGeneratorAveragesItsDuty) {
    MixedCircuit m(1);
    // The generator has no input nodes and needs no sample values.
    m.add("pwm_generator", "P", {}, {{"frequency", 1e3}, {"duty", 0.3}});
    const int samples = 10000;
    double sum = 0.0;
    for (int k = 0; k < samples; ++k) {
        // Samples at the middle of 10000 even steps over 10 periods; their mean must match the
        // duty within 1e-3.
        const double t = 1e-2 * (k + 0.5) / samples;
        const Channels channels = m.step({}, t);
        sum += channels.at("P");
        // The duty in use is reported on its own "P.duty" channel.
        EXPECT_EQ(channels.at("P.duty"), 0.3);
    }
    EXPECT_NEAR(sum / samples, 0.3, 1e-3);
}

// On while the triangle carrier (0 at the period's start, 1 at its middle) lies below the
// duty: off from duty T / 2, on again from (1 - duty / 2) T plus the dead time; the phase
// moves the carrier earlier by phase / 2 pi periods. A time a rounding short of an edge
// takes the level after it, as a step ended on the edge needs.
TEST(ControlBlocks, PwmGeneratorFollowsItsCarrierWindow) {
    const double pi = 3.141592653589793;
    const double period = 1e-3;
    struct WindowCase {
        double duty;
        double dead_time;
        double phase;
    };
    for (const WindowCase c : {WindowCase{0.4, 0.0, 0.0}, {0.4, 0.05e-3, 0.0}, {0.7, 0.1e-3, pi / 2},
                               {0.5, 0.0, -3 * pi / 4}, {0.3, 0.3e-3, 0.0}}) {
        MixedCircuit m(1);
        m.add("pwm_generator", "P", {},
              {{"frequency", 1.0 / period}, {"duty", c.duty}, {"dead_time", c.dead_time}, {"phase", c.phase}});
        // The phase is wrapped into [0, 2 pi) and turned into a time: pi / 2 moves the carrier by
        // a quarter period, 0.25 ms.
        const double shift = std::fmod(std::fmod(c.phase, 2 * pi) + 2 * pi, 2 * pi) / (2 * pi) * period;
        const double turn_off = c.duty * period / 2;
        // With a long dead time, turn_on can pass the period end: duty 0.3 and dead time 0.3 ms
        // give 1.15 ms, so the on window wraps and starts at 0.15 ms, the same time turn_off is
        // reached, and the output never turns on.
        const double turn_on = (1 - c.duty / 2) * period + c.dead_time;
        const auto expected = [&](double t) {
            const double p = std::fmod(t + shift, period);
            return turn_on < period ? (p < turn_off || p >= turn_on) : (p >= turn_on - period && p < turn_off);
        };
        for (int k = 0; k < 400; ++k) {
            // Starting at 3 ms with an offset of 0.37 of a step, no sample lands exactly on an
            // edge.
            const double t = 3e-3 + (k + 0.37) * period / 400;
            EXPECT_EQ(m.step({}, t).at("P") > 0.5, expected(t)) << c.duty << " " << c.phase << " at " << t;
        }
        for (const double edge : {turn_off, turn_on}) {
            const double t = 3 * period + edge - shift;
            // The double just below the edge time has to give the level that follows the edge, as
            // the comparison with expected(t + 1e-9) checks.
            const double short_of_it = std::nextafter(t, 0.0);
            EXPECT_EQ(m.step({}, short_of_it).at("P") > 0.5, expected(t + 1e-9)) << c.duty << " at " << edge;
        }
    }
}

TEST(ControlBlocks, PwmGeneratorDutySourcesAndBounds) {
    MixedCircuit m(1);
    m.add("gain", "G", {0}, {{"gain", 0.5}});
    // G is added first, so its output on this call is read: 0.5 * 1.2 + 0.1 = 0.7.
    m.add("pwm_generator", "FROM_CHANNEL", {}, {{"duty_offset", 0.1}}, {{"duty_from_channel", "G"}});
    // A channel that does not exist falls back to the duty param of 0.25.
    m.add("pwm_generator", "MISSING_CHANNEL", {}, {{"duty", 0.25}}, {{"duty_from_channel", "nothing"}});
    // The duty taken from input 0 is 1.2 * 0.25 = 0.3.
    m.add("pwm_generator", "FROM_INPUT", {0}, {{"duty_from_input", 1}, {"duty_gain", 0.25}});
    // Swapped limits 0.8 and 0.2 are used as [0.2, 0.8], so 0.9 drops to 0.8.
    m.add("pwm_generator", "SWAPPED", {}, {{"duty", 0.9}, {"duty_min", 0.8}, {"duty_max", 0.2}});
    m.add("pwm_generator", "SLOW", {}, {{"frequency", 0.2}, {"duty", -3}, {"duty_min", -1}});
    const Channels channels = m.step({1.2}, 0.25);
    EXPECT_DOUBLE_EQ(channels.at("FROM_CHANNEL.duty"), 0.7);
    EXPECT_DOUBLE_EQ(channels.at("MISSING_CHANNEL.duty"), 0.25);
    EXPECT_DOUBLE_EQ(channels.at("FROM_INPUT.duty"), 0.3);
    EXPECT_DOUBLE_EQ(channels.at("SWAPPED.duty"), 0.8);
    // A duty of -3 ends at 0, not at the duty_min of -1.
    EXPECT_DOUBLE_EQ(channels.at("SLOW.duty"), 0.0);
    // A frequency below 1 Hz runs the carrier at 1 Hz: a quarter period is the midpoint of the rise.
    EXPECT_DOUBLE_EQ(channels.at("SLOW.carrier"), 0.5);
    EXPECT_EQ(channels.at("SLOW"), 0.0);
    EXPECT_EQ(channels.at("SWAPPED"), 1.0);
}

TEST(ControlBlocks, PiAntiWindupByBackCalculation) {
    MixedCircuit m(1);
    // Proportional action alone, 1 * 2, is over output_max 1 from the first call, so the integral
    // only matters through anti-windup.
    m.add("pi_controller", "PI", {0}, {{"kp", 1}, {"ki", 10}, {"output_max", 1}});
    m.add("pi_controller", "WINDUP", {0}, {{"kp", 1}, {"ki", 10}, {"output_max", 1}, {"anti_windup", 0}});
    const double h = 1e-3;
    for (int k = 0; k < 50; ++k) {
        const Channels channels = m.step({2.0}, k * h);
        EXPECT_EQ(channels.at("PI"), 1.0) << k;
    }
    // Back-calculation holds the integral where kp * e + ki * integral = 1: (1 - 2) / 10 = -0.1.
    EXPECT_NEAR(m.circuit.control_values.at("PI.integral"), (1.0 - 2.0) / 10.0, 1e-12);
    // With anti-windup off, the integral grows over 49 intervals to 2 * 49 * 1e-3.
    EXPECT_NEAR(m.circuit.control_values.at("WINDUP.integral"), 2.0 * 49 * h, 1e-12);
    // Once the error falls, the output leaves saturation at once; the wound-up one stays.
    const Channels channels = m.step({0.05}, 50 * h);
    // The integral moves by 0.05 * h from -0.1, so the output is about -0.95, far inside the
    // limit.
    const double integral = -0.1 + 0.05 * h;
    EXPECT_NEAR(channels.at("PI"), 0.05 + 10.0 * integral, 1e-12);
    // The wound-up integral of 0.098 gives 0.05 + 0.98 = 1.03, still clamped to 1.
    EXPECT_EQ(channels.at("WINDUP"), 1.0);
}

TEST(ControlBlocks, PidDerivativeAndIntegral) {
    MixedCircuit m(1);
    m.add("pid_controller", "PID", {0}, {{"kp", 2}, {"ki", 3}, {"kd", 0.5}});
    // h = 0.125 is exact in binary; the error ramps at 4 per unit time.
    const double h = 0.125;
    const double slope = 4.0;
    double integral = 0.0;
    for (int k = 0; k <= 8; ++k) {
        const double e = slope * k * h;
        const double dt = k == 0 ? 0.0 : h;
        // The integral adds the current error times the elapsed time; the first call adds nothing.
        integral += e * dt;
        // The derivative is 0 with no earlier sample, then (e[k] - e[k-1]) / h = 4.
        const double derivative = k == 0 ? 0.0 : slope;
        EXPECT_NEAR(m.step({e}, k * h).at("PID"), 2 * e + 3 * integral + 0.5 * derivative, 1e-12) << k;
    }
}

// A step within the reach of an instant samples it: the integral takes a whole period and
// the next instant stays a period on. Early beyond the reach the controller holds; late
// beyond it, the sample stands for the last instant it passed, so the instants stay on
// k * period and the integral on whole periods.
TEST(ControlBlocks, SamplesWithinTheReachOfAnInstantKeepTheClock) {
    constexpr double period = 1e-4;
    constexpr double reach = 1e-7;
    struct Call {
        double t;
        bool updates;
        double integral;  // of the constant input 1 after the call
        bool due_after;   // asked right after the call, at the same time
    };
    const Call calls[] = {
        {0.0, true, 0.0, false},
        {1e-4 - 5e-8, true, 1e-4, false},       // early, within the reach: the instant 1e-4
        {1.5e-4, false, 1e-4, false},
        {2e-4 - 2e-7, false, 1e-4, false},      // early beyond the reach: held
        {2e-4 + 5e-8, true, 2e-4, false},       // late, within the reach: the instant 2e-4
        {3e-4 - 9e-8, true, 3e-4, false},       // the clock did not move to 2e-4 + 5e-8
        {4.5e-4, true, 4e-4, false},            // late beyond the reach: the instant 4e-4
        {5.5e-4, true, 5e-4, false},            // not 5.5e-4: the clock stayed on k * period
        {7.3e-4, true, 7e-4, false},            // two instants passed: the later one
    };
    MixedCircuit m(1);
    // A sample period makes the PI a sampled block, and the reach sets how far from an instant a
    // call may be and still count as that instant.
    m.circuit.control_sample_period = period;
    m.circuit.control_sample_reach = reach;
    // With kp 0 and ki 1 on an input of 1, the output equals the integral, which grows by whole
    // periods, so each sample shows which instant it stood for.
    m.add("pi_controller", "PI", {0}, {{"kp", 0.0}, {"ki", 1.0}});
    double last = -1.0;
    for (const Call& c : calls) {
        const double output = m.step({1.0}, c.t).at("PI");
        // A call counts as an update exactly when the output changed.
        EXPECT_EQ(output != last, c.updates) << c.t;
        EXPECT_NEAR(output, c.integral, 1e-15) << c.t;
        // Right after any call no sample is due: the call either took the due instant or was too
        // early for it.
        EXPECT_EQ(m.circuit.sampled_block_due(c.t), c.due_after) << c.t;
        last = output;
    }
    // 5e-8 before the instant at 8e-4 is within the 1e-7 reach; 2e-7 before is not.
    EXPECT_TRUE(m.circuit.sampled_block_due(8e-4 - 5e-8));
    EXPECT_FALSE(m.circuit.sampled_block_due(8e-4 - 2e-7));
}

TEST(ControlBlocks, ControllersHoldBetweenControlSamples) {
    MixedCircuit m(1);
    // Calls come every 1e-5 against a period of 1e-4, so the controllers should change only on
    // every tenth call.
    m.circuit.control_sample_period = 1e-4;
    m.add("pid_controller", "PID", {0});
    m.add("pi_controller", "PI", {0});
    m.add("gain", "G", {0});
    std::vector<int> pid_changes;
    double last = -1.0;
    for (int k = 0; k <= 30; ++k) {
        const double t = k * 1e-5;
        const Channels channels = m.step({1.0 + k}, t);
        EXPECT_EQ(channels.at("G"), 1.0 + k) << k;  // other blocks are evaluated on every call
        // With default params, PI and PID give the same output on every call.
        EXPECT_EQ(channels.at("PI"), channels.at("PID")) << k;
        if (channels.at("PID") != last) {
            pid_changes.push_back(k);
            last = channels.at("PID");
        }
    }
    // Updates at k = 0, 10, 20 and 30, the calls that land on the sampling instants.
    EXPECT_EQ(pid_changes, (std::vector<int>{0, 10, 20, 30}));
    // The last held value is the input on the k = 30 call, 1 + 30.
    EXPECT_EQ(last, 31.0);
}

struct LookupCase {
    const char* mode;
    double input;
    double expected;
};

TEST(ControlBlocks, LookupTableModes) {
    const Metadata base{{"x", "[0, 1, 2]"}, {"y", "[0, 10, 20]"}};
    // Linear mode interpolates (0.5 gives 5) and holds the end values outside [0, 2]. Nearest
    // breaks the tie at 0.5 toward the lower point. Hold and step take the last breakpoint at or
    // below the input (1.99 gives 10). Cubic on straight-line data stays on the line. Mode text is
    // matched without regard to case.
    for (auto c : {LookupCase{"linear", 0.5, 5}, {"linear", 1.5, 15}, {"linear", -1, 0}, {"linear", 3, 20},
                   {"nearest", 0.5, 0}, {"nearest", 0.6, 10}, {"nearest", 2.5, 20}, {"Nearest", 1.4, 10},
                   {"hold", 1.5, 10}, {"hold", 0.99, 0}, {"Step", 1.99, 10}, {"cubic", 0.25, 2.5}}) {
        MixedCircuit m(1);
        Metadata metadata = base;
        metadata["mode"] = c.mode;
        m.add("lookup_table", "LUT", {0}, {}, metadata);
        EXPECT_DOUBLE_EQ(m.step({c.input}, 0.0).at("LUT"), c.expected) << c.mode << " " << c.input;
    }
}

struct PointsCase {
    const char* label;
    Metadata metadata;
    LookupPoints expected;
};

TEST(ControlBlocks, LookupPointsFromEverySourceMerged) {
    // x and y pair by position only as far as the shorter list, so x = 5 has no y and is dropped;
    // the points come back sorted by x.
    const std::vector<PointsCase> cases{
        {"x and y, shorter length wins", {{"x", "[2, 0, 1, 5]"}, {"y", "[20, 0, 10]"}}, {{0, 0}, {1, 10}, {2, 20}}},
        {"equal x keeps the later y", {{"x", "[0, 1, 1, 2]"}, {"y", "[0, 10, 30, 20]"}}, {{0, 0}, {1, 30}, {2, 20}}},
        {"table overrides x/y at an equal x",
         {{"x", "[0, 1, 2]"}, {"y", "[0, 10, 20]"}, {"table", "[[1, 99], {x: 3, y: 30}, [4], bad]"}},
         {{0, 0}, {1, 99}, {2, 20}, {3, 30}}},
        {"mapping in document order", {{"mapping", "{2: 4, 0: 1, 1: 3}"}}, {{0, 1}, {1, 3}, {2, 4}}},
        {"scalar text falls back to a leading number", {{"table", "[['0.5V', 7], ['x', 1]]"}}, {{0.5, 7}}},
        {"unparsable text counts as absent", {{"x", "[0, 1"}, {"y", "[0, 1]"}, {"mapping", "{1: 2}"}}, {{1, 2}}},
        {"table that is not a sequence", {{"table", "{1: 2}"}}, {}},
        {"a breakpoint at x = NaN is dropped", {{"x", "[2, 1, .nan, 0]"}, {"y", "[20, 10, 5, 0]"}},
         {{0, 0}, {1, 10}, {2, 20}}},
        // Read as the netlist reads a single value: the prefix counts, and an entry that is
        // no number drops only its own point, not the pairing of the ones after it.
        {"entries take their prefixes", {{"x", "[0, 1k]"}, {"y", "[0, 1m]"}, {"mapping", "{2k: 5u}"}},
         {{0, 0}, {1000, 1e-3}, {2000, 5e-6}}},
        {"an entry that is no number keeps the others in place", {{"x", "[0, abc, 2, 1_000]"}, {"y", "[0, 5, 10, 7]"}},
         {{0, 0}, {2, 10}}},
    };
    for (const PointsCase& c : cases) {
        VirtualComponent component{"lookup_table", "LUT", {0}, {}, c.metadata};
        // lookup_table_points is static and reads only the component's metadata.
        EXPECT_EQ(Circuit::lookup_table_points(component), c.expected) << c.label;
    }
}

TEST(ControlBlocks, LookupEvaluationEdges) {
    const VirtualComponent linear{"lookup_table", "LUT", {}, {}, {}};
    // With no points, the input passes through.
    EXPECT_EQ(evaluate_lookup_table(linear, {}, 3.0), 3.0);
    // A single point returns its y for any input.
    EXPECT_EQ(evaluate_lookup_table(linear, {{1.0, 7.0}}, -5.0), 7.0);
    // In linear mode, NaN input gives NaN output; in nearest mode it gives the middle point's y,
    // 1.
    EXPECT_TRUE(std::isnan(evaluate_lookup_table(linear, {{0, 0}, {1, 1}, {2, 4}}, nan_value)));
    const VirtualComponent nearest{"lookup_table", "LUT", {}, {}, {{"mode", "nearest"}}};
    EXPECT_EQ(evaluate_lookup_table(nearest, {{0, 0}, {1, 1}, {2, 4}}, nan_value), 1.0);
}

TEST(ControlBlocks, LimiterKeysAndSwappedBounds) {
    const VirtualComponent none{"gain", "G", {}, {}, {}};
    // With no limit keys and the second argument false, the value passes unclamped.
    EXPECT_EQ(clamp_control_output(none, false, 1e20), 1e20);
    // With the second argument true, the default bound is 15, the op_amp rail seen earlier.
    EXPECT_EQ(clamp_control_output(none, true, 1e20), 15.0);
    const VirtualComponent only_min{"gain", "G", {}, {{"min", -2}}, {}};
    // A min alone leaves the upper bound at 1e12, which caps 1e20.
    EXPECT_EQ(clamp_control_output(only_min, false, 1e20), 1e12);
    const VirtualComponent precedence{"gain", "G", {}, {{"output_max", 3}, {"max", 1}, {"rail_high", 0}}, {}};
    // output_max takes precedence over max and rail_high.
    EXPECT_EQ(clamp_control_output(precedence, false, 10), 3.0);
    const VirtualComponent swapped_rails{"op_amp", "A", {}, {{"rail_low", 5}, {"rail_high", -5}}, {}};
    // Rails given as 5 and -5 are used as [-5, 5], so 10 becomes 5.
    EXPECT_EQ(clamp_control_output(swapped_rails, true, 10), 5.0);
}
