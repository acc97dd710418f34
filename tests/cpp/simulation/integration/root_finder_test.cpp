#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "tarvex/simulation/integration/root_finder.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

using namespace tarvex::v1;

namespace {

// A watched quantity crossing zero upwards at `root` within [0, 1].
struct RootCase {
    const char* name;
    std::function<double(double)> margin;
    double root;
    bool aim;
    int max_probes;
};

double flat_then_cross(double t) { return t < 0.7 ? -1.0 : -1.0 + 100.0 * (t - 0.7); }

}  // namespace

// Every search ends on a bracket that holds the crossing (nothing changed by its start,
// changed by its end), no wider than the resolution unless the probes ran out, and every
// probe lies strictly inside the bracket of its time.
TEST(RootFinder, BracketsHoldTheCrossingWithinTheResolution) {
    const double resolution = 1e-6;
    const auto linear = [](double t) { return t - 0.3; };
    const auto steep = [](double t) { return std::exp(50.0 * t) - 2.0; };
    const auto at_end = [](double t) { return t - 1.0; };
    const auto at_start = [](double t) { return t; };
    const double steep_root = std::log(2.0) / 50.0;
    for (const RootCase& c : {RootCase{"linear", linear, 0.3, false, 60},
                              {"linear, aimed", linear, 0.3, true, 60},
                              {"steep exponential", steep, steep_root, false, 60},
                              {"steep exponential, aimed", steep, steep_root, true, 60},
                              {"at the bracket's end", at_end, 1.0, false, 60},
                              {"at the bracket's end, aimed", at_end, 1.0, true, 60},
                              {"at the bracket's start", at_start, 0.0, true, 60},
                              {"flat, then crossing", flat_then_cross, 0.71, false, 60},
                              {"flat, then crossing, aimed", flat_then_cross, 0.71, true, 60},
                              {"out of probes", linear, 0.3, false, 5}}) {
        RootBracket current{0.0, 1.0};
        int probes = 0;
        bool inside = true;
        const RootBracket found =
            narrow_root_bracket(current, resolution, c.max_probes, c.aim, c.margin(0.0), [&](double t) {
                ++probes;
                inside = inside && t > current.before && t < current.after;
                const double m = c.margin(t);
                const bool changed = m >= 0.0;
                (changed ? current.after : current.before) = t;
                return RootProbe{true, changed, m};
            });
        EXPECT_FALSE(found.probe_failed) << c.name;
        EXPECT_TRUE(inside) << c.name;
        EXPECT_LE(probes, c.max_probes) << c.name;
        EXPECT_TRUE(found.after - found.before <= resolution || probes == c.max_probes) << c.name;
        if (!c.aim) {
            EXPECT_LE(found.after - found.before, std::ldexp(1.0, -probes) + 1e-15) << c.name << ": halving";
        }
        EXPECT_TRUE(c.root == 0.0 ? found.before == 0.0 : found.before < c.root) << c.name;
        EXPECT_GE(found.after, c.root) << c.name << ": the end lies on the changed side";
    }
}

// On a straight line, aiming closes the bracket soon after two probes fall short of the
// change: two halvings, then a probe on each side of the line's zero (one more where the
// rounding of the aimed points leaves the bracket a hair wider than the resolution), where
// halving takes twenty.
TEST(RootFinder, AimingClosesAStraightLineInAFewProbes) {
    for (const bool aim : {false, true}) {
        int probes = 0;
        narrow_root_bracket({0.0, 1.0}, 1e-6, 60, aim, -0.3, [&](double t) {
            ++probes;
            return RootProbe{true, t >= 0.3, t - 0.3};
        });
        if (aim) {
            EXPECT_LE(probes, 5);
        } else {
            EXPECT_EQ(probes, 20);
        }
    }
}

// A probe that cannot be solved ends the search on the last bracket established.
TEST(RootFinder, AFailedProbeKeepsTheLastBracket) {
    const RootBracket found = narrow_root_bracket({0.0, 1.0}, 1e-6, 60, false, -0.3, [](double t) {
        return RootProbe{!(t > 0.26 && t < 0.3), t >= 0.3, t - 0.3};
    });
    // Halving: 0.5 changed, 0.25 not, 0.375 and 0.3125 changed, 0.28125 unsolved.
    EXPECT_TRUE(found.probe_failed);
    EXPECT_EQ(found.before, 0.25);
    EXPECT_EQ(found.after, 0.3125);
}

// 1 V charges 1 uF through 1 kOhm from rest: the capacitor crosses Vth at -tau ln(1 - Vth/V),
// where the switch it controls turns on, in a run of fixed steps of tau / 100. The crossing
// is located by probes that integrate the capacitor from the step's start; probes whose
// start moved ahead of the histories the circuit held put it up to half a step late. The run
// records it within a hundredth of its step (20 to 40 ns late for these thresholds, against
// the step's own phase error of t z^2 / 12, a few ns early).
TEST(RootFinder, ASwitchTurnsOnWhereItsRcControlCrossesTheThreshold) {
    constexpr double r = 1e3;
    constexpr double c = 1e-6;
    constexpr double tau = r * c;
    for (const double threshold : {0.3, 0.5, 0.8}) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        const int b = circuit.add_node("b");
        const int drain = circuit.add_node("d");
        circuit.add_voltage_source("V1", a, -1, 1.0);
        circuit.add_resistor("R1", a, b, r);
        circuit.add_capacitor("C1", b, -1, c);
        circuit.add_resistor("RL", a, drain, 1e3);
        circuit.add_vcswitch("S1", b, drain, -1, threshold, 100.0, 1e-6);
        SimulationOptions options;
        options.tstop = 2.0 * tau;
        options.dt = tau / 100.0;
        options.dt_min = 1e-9;
        options.set_step_mode(TransientStepMode::Fixed);
        Simulator simulator(circuit, options);
        const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()));
        ASSERT_TRUE(result.success) << result.message;
        ASSERT_EQ(result.events.size(), 1U) << threshold;
        const SimulationEvent& event = result.events.front();
        EXPECT_EQ(event.type, SimulationEventType::SwitchOn);
        EXPECT_NEAR(event.time, -tau * std::log(1.0 - threshold), 1e-2 * options.dt) << "threshold " << threshold;
    }
}
