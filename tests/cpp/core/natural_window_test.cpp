#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "tarvex/core/pwm_timing.hpp"

using namespace tarvex::v1;

namespace {

constexpr double pi = 3.141592653589793;
constexpr double frequency = 1e5;
constexpr double period = 1.0 / frequency;

NaturalWindow line_window(double value, double slope, double dead_time = 0.0, double phase = 0.0) {
    NaturalWindow w;
    w.period = period;
    w.shift = pwm_phase_shift(period, phase);
    w.dead_time = dead_time;
    w.time = 0.0;
    w.value = value;
    w.slope = slope;
    return w;
}

// The edges a walk from `from` meets up to `until`.
std::vector<double> walk_edges(const NaturalWindow& w, double from, double until) {
    std::vector<double> edges;
    for (std::optional<double> e = w.next_edge(from, until); e; e = w.next_edge(*e, until)) {
        edges.push_back(*e);
    }
    return edges;
}

}  // namespace

// On a flat line the output is the fixed window of that duty: off from D T / 2, on again
// from (1 - D / 2) T plus the dead time, the carrier shifted earlier by phase / 2 pi periods.
TEST(NaturalWindow, FlatLineSwitchesWhereTheCarrierWindowDoes) {
    struct FlatCase {
        double duty;
        double dead_time;
        double phase;
    };
    for (const FlatCase c : {FlatCase{0.4, 0.0, 0.0}, {0.4, 0.5e-6, 0.0}, {0.7, 1e-6, pi / 2}, {0.5, 0.0, -3 * pi / 4},
                             {0.3, 3.5e-6, 0.0}}) {
        const NaturalWindow w = line_window(c.duty, 0.0, c.dead_time, c.phase);
        const GeneratorWindow window = GeneratorWindow::of(frequency, c.phase, c.dead_time, c.duty);
        const double shift = std::fmod(std::fmod(c.phase, 2 * pi) + 2 * pi, 2 * pi) / (2 * pi) * period;
        std::vector<double> expected;
        // A dead time longer than the on time leaves no pulse.
        for (int k = 0; k < 6 && c.duty * period > c.dead_time; ++k) {
            for (const double offset : {c.duty * period / 2, (1 - c.duty / 2) * period + c.dead_time}) {
                const double edge = k * period + offset - shift;
                if (edge > 0.0 && edge <= 5 * period) {
                    expected.push_back(edge);
                }
            }
        }
        std::sort(expected.begin(), expected.end());
        const std::vector<double> edges = walk_edges(w, 0.0, 5 * period);
        ASSERT_EQ(edges.size(), expected.size()) << c.duty << " " << c.phase;
        for (std::size_t k = 0; k < edges.size(); ++k) {
            EXPECT_NEAR(edges[k], expected[k], 1e-18) << c.duty << " " << c.phase << " edge " << k;
        }
        for (int k = 0; k < 400; ++k) {
            const double t = (k + 0.37) * period / 80;
            EXPECT_EQ(w.on_at(t), window.on_at(t)) << c.duty << " " << c.phase << " at " << t;
        }
    }
}

// A duty rising from 0.2 to 0.8 over 1 ms under a 100 kHz carrier: each turn-off lies where
// the rising carrier 2 f (t - k T) meets 0.2 + 600 t, each turn-on where the falling carrier
// 2 f ((k + 1) T - t) does; past a limit of 0.5 the edges are those of the window of 0.5.
TEST(NaturalWindow, LineEdgesAreItsCrossingsWithTheCarrier) {
    const double d0 = 0.2;
    const double slope = 600.0;
    for (const double high : {1.0, 0.5}) {
        NaturalWindow w = line_window(d0, slope);
        w.high = high;
        const double limit_reached = (high - d0) / slope;
        std::vector<double> expected;
        for (int k = 0; k < 100; ++k) {
            const double off = (d0 + 2.0 * k) / (2.0 * frequency - slope);
            const double on = (2.0 * (k + 1) - d0) / (2.0 * frequency + slope);
            expected.push_back(off < limit_reached ? off : k * period + high * period / 2);
            expected.push_back(on < limit_reached ? on : (k + 1) * period - high * period / 2);
        }
        const std::vector<double> edges = walk_edges(w, 0.0, 1e-3 - 1e-9);
        ASSERT_EQ(edges.size(), expected.size()) << high;
        bool on = true;  // 0.2 above the carrier at its valley
        for (std::size_t k = 0; k < edges.size(); ++k) {
            EXPECT_NEAR(edges[k], expected[k], 1e-17) << high << " edge " << k;
            on = !on;
            // The level after the edge holds until the next one.
            const double next = k + 1 < edges.size() ? edges[k + 1] : 1e-3;
            EXPECT_EQ(w.on_at(edges[k]), on) << high << " edge " << k;
            EXPECT_EQ(w.on_at(0.5 * (edges[k] + next)), on) << high << " edge " << k;
        }
    }
}

// A duty held at 1 touches the carrier at each peak without falling below it: without a dead
// time the output never turns off; with one, each peak restarts the dead time, as the
// window of duty 1 has it.
TEST(NaturalWindow, DutyAtOneTouchesEachPeak) {
    for (const double slope : {0.0, 50.0}) {
        const NaturalWindow w = line_window(1.5, slope);
        EXPECT_FALSE(w.next_edge(0.0, 20 * period).has_value()) << slope;
        for (int k = 0; k <= 40; ++k) {
            EXPECT_TRUE(w.on_at(k * period / 2)) << slope << " at " << k;
        }
        const double dead_time = 1e-6;
        const NaturalWindow with_dead_time = line_window(1.5, slope, dead_time);
        const std::vector<double> edges = walk_edges(with_dead_time, 0.0, 3 * period);
        ASSERT_EQ(edges.size(), 6u) << slope;
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(edges[2 * k], (k + 0.5) * period, 1e-18) << slope;
            EXPECT_NEAR(edges[2 * k + 1], (k + 0.5) * period + dead_time, 1e-18) << slope;
        }
    }
}

// An edge within the reach after a time is passed at it: the level there is the one after
// the edge, and the next edge is the one after.
TEST(NaturalWindow, EdgesWithinTheReachCountAsPassed) {
    NaturalWindow w = line_window(0.2, 600.0);
    w.reach = 1e-9;
    const std::vector<double> edges = walk_edges(w, 0.0, 3 * period);
    ASSERT_GE(edges.size(), 3u);
    for (const double before : {0.4e-9, 0.9e-9}) {
        EXPECT_EQ(w.on_at(edges[0] - before), w.on_at(edges[0])) << before;
        EXPECT_NEAR(*w.next_edge(edges[0] - before, 3 * period), edges[1], 1e-18) << before;
    }
    EXPECT_NE(w.on_at(edges[0] - 2e-9), w.on_at(edges[0]));
    EXPECT_NEAR(*w.next_edge(edges[0] - 2e-9, 3 * period), edges[0], 1e-18);
}

// So far out that a carrier period no longer moves the time, no edge can be placed: the
// search ends rather than stepping in place.
TEST(NaturalWindow, TimesBeyondTheCarriersResolutionHoldNoEdge) {
    const NaturalWindow w = line_window(0.5 - 1e3, 1e-9);  // 0.5 at 1e12 s, still moving
    EXPECT_FALSE(w.next_edge(1e12, 2e12).has_value());
}
