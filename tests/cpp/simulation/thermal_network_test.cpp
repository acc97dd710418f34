/*
 * Tests thermal models of power devices: Foster networks as sums of first-order stages,
 * ThermalSimulator stepping one network from an ambient, Cauer ladders, the limit monitor's zones,
 * result statistics and the factory's stock networks. Most checks compare the simulator with
 * closed forms such as P Rth (1 − e^(−t/τ)), relying on each step solving every stage exactly
 * rather than approximately. Shared state under test is the simulator's per-stage rise and its
 * clock, which step, reset, set_ambient, simulate and Zth_curve each change in their own way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarvex/simulation/thermal/cauer_network.hpp"
#include "tarvex/simulation/thermal/foster_network.hpp"
#include "tarvex/simulation/thermal/thermal_limit_monitor.hpp"
#include "tarvex/simulation/thermal/thermal_model_factory.hpp"
#include "tarvex/simulation/thermal/thermal_result.hpp"
#include "tarvex/simulation/thermal/thermal_simulator.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;

namespace {

using tarvex::testing::thrown_message;

}  // namespace

// Rth 2 and 10 W settle at a 20 K rise; mixing 1e-4 and 2.5e-5 steps must still track the
// exponential to a relative 1e-9.
TEST(ThermalSimulator, SingleStageFollowsTheExponentialStepResponse) {
    const double Rth = 2.0;
    const double tau = 1e-3;
    const double P = 10.0;
    ThermalSimulator sim(create_simple_thermal_model(Rth, tau), 25.0);
    // Uneven steps: each step solves the RC exactly, so the cut does not matter.
    double t = 0.0;
    for (int k = 1; k <= 60; ++k) {
        const double dt = (k % 3 == 0 ? 2.5e-5 : 1e-4);
        sim.step(P, dt);
        t += dt;
        const double rise = P * Rth * (1.0 - std::exp(-t / tau));
        EXPECT_NEAR(sim.Tj() - 25.0, rise, 1e-9 * rise) << t;
    }
    EXPECT_NEAR(sim.time(), t, 1e-15);
    sim.step(P, 50.0 * tau);
    EXPECT_NEAR(sim.Tj(), sim.steady_state_temperature(P), 1e-9 * P * Rth);

    // With Rth 1, τ 1 and 10 W, one second gives 25 + 6.32; the second step starts from that state
    // and lands on the e^(−2) value.
    ThermalSimulator unit(create_simple_thermal_model(1.0, 1.0), 25.0);
    unit.step(10.0, 1.0);
    EXPECT_NEAR(unit.Tj(), 25.0 + 10.0 * (1.0 - std::exp(-1.0)), 1e-12);
    unit.step(10.0, 1.0);
    EXPECT_NEAR(unit.junction_temperature(), 25.0 + 10.0 * (1.0 - std::exp(-2.0)), 1e-12);
}

// Every part starts at 0, so its Tj is its own stage's rise; the whole network's rise above 40
// must equal their sum, heating for 30 steps and cooling after.
TEST(ThermalSimulator, MultiStageResponseIsTheSumOfItsStages) {
    const FosterNetwork network({0.5, 1.0, 2.0}, {1e-3, 1e-2, 1e-1}, "MOSFET");
    ThermalSimulator whole(network, 40.0);
    std::vector<ThermalSimulator> parts;
    for (const FosterStage& s : network.stages()) {
        parts.emplace_back(FosterNetwork({s}), 0.0);
    }
    double t = 0.0;
    for (int k = 0; k < 50; ++k) {
        const double P = k < 30 ? 100.0 : 0.0;  // heating, then cooling
        whole.step(P, 2e-3);
        double sum = 0.0;
        for (ThermalSimulator& part : parts) {
            part.step(P, 2e-3);
            sum += part.Tj();
        }
        t += 2e-3;
        EXPECT_NEAR(whole.Tj() - 40.0, sum, 1e-12 * std::max(1.0, sum)) << k;
        // The closed form delta_T describes a constant step from rest, so it only holds while the
        // power is still on.
        if (k < 30) {
            EXPECT_NEAR(whole.Tj() - 40.0, network.delta_T(100.0, t), 1e-9 * network.delta_T(100.0, t)) << k;
        }
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_DOUBLE_EQ(whole.stage_temperatures()[i], parts[i].Tj()) << k;
        }
    }
}

// A stage with τ 0 reaches its full Rth at any positive time, so 2 W across 1.5 K/W gives 3 K
// after a single microsecond.
TEST(ThermalSimulator, ZeroTimeConstantStageRespondsInstantly) {
    const FosterNetwork network({1.5, 1.0}, {0.0, 1.0});
    EXPECT_DOUBLE_EQ(network.stage(0).Zth(1e-9), 1.5);
    EXPECT_TRUE(std::isinf(FosterStage(0.0, 1.0).Cth()));  // no resistance: unbounded capacitance
    ThermalSimulator sim(network, 0.0);
    sim.step(2.0, 1e-6);
    EXPECT_DOUBLE_EQ(sim.stage_temperatures()[0], 3.0);
    EXPECT_TRUE(std::isfinite(sim.Tj()));
}

// Zero and negative steps must leave both the temperature and the clock where they were.
TEST(ThermalSimulator, StepResetAndAmbient) {
    ThermalSimulator sim(create_simple_thermal_model(1.0, 1.0));
    EXPECT_DOUBLE_EQ(sim.ambient(), 25.0);
    EXPECT_EQ(sim.stage_temperatures(), std::vector<double>({0.0}));
    for (double dt : {0.0, -1.0}) {
        sim.step(100.0, dt);
        EXPECT_DOUBLE_EQ(sim.Tj(), 25.0);
        EXPECT_DOUBLE_EQ(sim.time(), 0.0);
    }
    // Five watts for 0.5 s gives about a 1.97 K rise, so Tj stays under 30 after the ambient moves
    // to 50; only reset adopts the new ambient and clears the stage rises.
    sim.step(5.0, 0.5);
    sim.set_ambient(50.0);
    EXPECT_LT(sim.Tj(), 30.0);  // Tj follows the ambient only at the next step or reset
    sim.reset();
    EXPECT_DOUBLE_EQ(sim.Tj(), 50.0);
    EXPECT_DOUBLE_EQ(sim.time(), 0.0);
    EXPECT_DOUBLE_EQ(sim.stage_temperatures()[0], 0.0);
}

// A stage added after stepping is not tracked until the next step, which starts it from zero rise.
// Over 1 s with τ 0.5 it reaches 2(1 − e^(−2)), while the old stage, after two seconds, shows the
// same fraction of its 1 K/W.
TEST(ThermalSimulator, NetworkGrownAfterResetIsSteppedSafely) {
    ThermalSimulator sim(create_simple_thermal_model(1.0, 1.0), 0.0);
    sim.step(1.0, 1.0);
    sim.network().add_stage(2.0, 0.5);
    ASSERT_EQ(sim.stage_temperatures().size(), 1u);
    sim.step(1.0, 1.0);
    ASSERT_EQ(sim.stage_temperatures().size(), 2u);
    EXPECT_NEAR(sim.stage_temperatures()[0], 1.0 - std::exp(-2.0), 1e-12);
    EXPECT_NEAR(sim.stage_temperatures()[1], 2.0 * (1.0 - std::exp(-2.0)), 1e-12);  // from no rise
    sim.network().add_stage(1.0, 1.0);
    sim.reset();
    EXPECT_EQ(sim.stage_temperatures(), std::vector<double>(3, 0.0));
}

// The power at index k drives the interval ending at times[k]: 10 W heats [0, 1], the 20 W
// interval has zero length, and 0 W over [1, 2] decays the rise by e^(−1).
TEST(ThermalSimulator, SimulateWaveform) {
    ThermalSimulator sim(create_simple_thermal_model(1.0, 1.0), 25.0);
    const std::vector<double> temps = sim.simulate({0.0, 1.0, 1.0, 2.0}, {5.0, 10.0, 20.0, 0.0});
    ASSERT_EQ(temps.size(), 4u);
    const double heated = 10.0 * (1.0 - std::exp(-1.0));
    EXPECT_DOUBLE_EQ(temps[0], 25.0);
    EXPECT_NEAR(temps[1], 25.0 + heated, 1e-12);
    EXPECT_DOUBLE_EQ(temps[2], temps[1]);  // zero-length interval
    EXPECT_NEAR(temps[3], 25.0 + heated * std::exp(-1.0), 1e-12);

    // Mismatched sizes throw before any state changes, and an empty waveform returns nothing
    // without resetting the clock.
    EXPECT_EQ(thrown_message([&] { sim.simulate({0.0, 1.0}, {1.0}); }), "times and powers must have same size");
    EXPECT_DOUBLE_EQ(sim.Tj(), temps[3]);  // untouched
    EXPECT_TRUE(sim.simulate({}, {}).empty());
    EXPECT_DOUBLE_EQ(sim.time(), 2.0);  // no reset for an empty waveform
}

// Zth_curve(2.0, 3, 4.0) samples t = 0, 1, 2 and reports the rise per watt, so the values equal
// Zth(t); the simulator is left heated by 4 W for 2 s.
TEST(ThermalSimulator, ZthCurve) {
    const FosterNetwork network({1.0, 2.0}, {0.1, 1.0});
    ThermalSimulator sim(network);
    const auto curve = sim.Zth_curve(2.0, 3, 4.0);
    ASSERT_EQ(curve.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_DOUBLE_EQ(curve[k].first, double(k));
        EXPECT_NEAR(curve[k].second, network.Zth(double(k)), 1e-12);
    }
    EXPECT_NEAR(sim.Tj(), 25.0 + 4.0 * network.Zth(2.0), 1e-12);  // left at the end state

    // Zero step power: the per-watt rise is still the network's step response.
    const auto at_zero = sim.Zth_curve(2.0, 3, 0.0);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(at_zero[k].second, curve[k].second, 1e-12);
    }
    // Fewer than two points give just the origin pair.
    for (std::size_t n : {0u, 1u}) {
        const auto single = sim.Zth_curve(2.0, n);
        ASSERT_EQ(single.size(), 1u);
        EXPECT_EQ(single[0], std::make_pair(0.0, 0.0));
    }
}

// Zth is 0 at and before t = 0; the second stage at t = 1 sees t/τ = 1 and the first t/τ = 10. The
// steady rise is P times the summed Rth: 10 × 3 = 30.
TEST(FosterNetwork, ConstructionAndClosedForms) {
    const FosterNetwork network({1.0, 2.0}, {0.1, 1.0});
    EXPECT_DOUBLE_EQ(network.total_Rth(), 3.0);
    EXPECT_DOUBLE_EQ(network.Zth(0.0), 0.0);
    EXPECT_DOUBLE_EQ(network.Zth(-1.0), 0.0);
    EXPECT_DOUBLE_EQ(network.delta_T_ss(10.0), 30.0);
    EXPECT_NEAR(network.Zth(1.0), (1.0 - std::exp(-10.0)) + 2.0 * (1.0 - std::exp(-1.0)), 1e-15);
    EXPECT_DOUBLE_EQ(network.delta_T(10.0, 1.0), 10.0 * network.Zth(1.0));
    EXPECT_DOUBLE_EQ(FosterNetwork().Zth(1.0), 0.0);
    EXPECT_EQ(thrown_message([] { FosterNetwork(std::vector<double>{1.0}, {0.1, 1.0}); }),
              "Rth and tau vectors must have same size");

    // Cth is τ/Rth, here 0.5 / 2 = 0.25.
    const FosterStage stage(2.0, 0.5);
    EXPECT_DOUBLE_EQ(stage.Cth(), 0.25);
    EXPECT_DOUBLE_EQ(stage.Zth(0.0), 0.0);
    EXPECT_DOUBLE_EQ(stage.delta_T(3.0, 0.5), 6.0 * (1.0 - std::exp(-1.0)));

    FosterNetwork built({FosterStage(0.5, 0.001), FosterStage(1.0, 0.01)}, "IGBT");
    EXPECT_EQ(built.name(), "IGBT");
    EXPECT_DOUBLE_EQ(built.total_Rth(), 1.5);
    built.add_stage(0.25, 1.0);
    EXPECT_EQ(built.num_stages(), 3u);
    EXPECT_DOUBLE_EQ(built.total_Rth(), 1.75);
    // stage() checks its index and throws std::out_of_range past the last stage.
    EXPECT_EQ(thrown_message([&] { built.stage(3); }), "vector");
    EXPECT_THROW(built.stage(3), std::out_of_range);
}

// The reference to stage 0 stays valid across 1000 additions; editing it through that reference
// does not refresh the cached total, which stays 1 + 1000 × 0.001 = 2.
TEST(FosterNetwork, StageReferencesSurviveGrowth) {
    FosterNetwork network(std::vector<double>{1.0}, std::vector<double>{0.1});
    FosterStage& first = network.stage(0);
    for (int k = 0; k < 1000; ++k) {
        network.add_stage(0.001, 1.0);
    }
    first.Rth = 7.0;
    EXPECT_DOUBLE_EQ(network.stage(0).Rth, 7.0);
    EXPECT_NEAR(network.total_Rth(), 2.0, 1e-12);  // the cache keeps the sum as built
}

// Five points from 0.5 to 2.5 are spaced (2.5 − 0.5)/4 = 0.5 apart; one point gives only the
// start, and zero points give none.
TEST(FosterNetwork, ZthCurveSampling) {
    const FosterNetwork network(std::vector<double>{1.0}, std::vector<double>{1.0});
    const auto curve = network.Zth_curve(0.5, 2.5, 5);
    ASSERT_EQ(curve.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_DOUBLE_EQ(curve[k].first, 0.5 + 0.5 * double(k));
        EXPECT_DOUBLE_EQ(curve[k].second, network.Zth(curve[k].first));
    }
    const auto single = network.Zth_curve(0.5, 2.5, 1);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_DOUBLE_EQ(single[0].first, 0.5);
    EXPECT_DOUBLE_EQ(single[0].second, network.Zth(0.5));
    EXPECT_TRUE(network.Zth_curve(0.0, 1.0, 0).empty());
}

// A one-rung Cauer ladder and a one-stage Foster network with τ = R C share totals and steady
// rise.
TEST(CauerNetwork, AgreesWithOneStageFoster) {
    const double R = 0.8;
    const double C = 0.05;
    const CauerNetwork cauer(std::vector<double>{R}, std::vector<double>{C}, "layer");
    const FosterNetwork foster(std::vector<double>{R}, std::vector<double>{R * C});
    EXPECT_DOUBLE_EQ(cauer.stage(0).tau(), foster.stage(0).tau);
    EXPECT_DOUBLE_EQ(foster.stage(0).Cth(), C);
    EXPECT_DOUBLE_EQ(cauer.total_Rth(), foster.total_Rth());
    EXPECT_DOUBLE_EQ(cauer.delta_T_ss(12.0), foster.delta_T_ss(12.0));
    EXPECT_DOUBLE_EQ(cauer.total_Cth(), C);
    EXPECT_EQ(cauer.name(), "layer");

    // The capacitances sum to 0.01 + 0.2 + 5 = 5.21; unlike the Foster total, this sum follows a
    // stage edited in place.
    CauerNetwork ladder({CauerStage(0.1, 0.01), CauerStage(0.4, 0.2)});
    ladder.add_stage(1.0, 5.0);
    EXPECT_DOUBLE_EQ(ladder.total_Rth(), 1.5);
    EXPECT_DOUBLE_EQ(ladder.total_Cth(), 5.21);
    ladder.stage(2).Cth = 1.0;
    EXPECT_DOUBLE_EQ(ladder.total_Cth(), 1.21);  // summed at each call
    EXPECT_EQ(thrown_message([] { CauerNetwork({1.0, 2.0}, {0.1}); }), "Rth and Cth vectors must have same size");
    EXPECT_EQ(thrown_message([&] { ladder.stage(9); }), "vector");
    EXPECT_DOUBLE_EQ(CauerNetwork().total_Cth(), 0.0);
}

// Default zones: 25 is fine, 125 already warns, and 150 is already exceeded; check returns 0, 1
// and 2 for the three.
TEST(ThermalLimitMonitor, Zones) {
    const ThermalLimitMonitor monitor;
    struct Case {
        double Tj;
        int status;
        bool ok;
        bool warning;
        bool exceeded;
    };
    for (const Case c : {Case{25.0, 0, true, false, false},
                         {125.0, 1, false, true, false},
                         {149.9, 1, false, true, false},
                         {150.0, 2, false, false, true},
                         {200.0, 2, false, false, true}}) {
        EXPECT_EQ(monitor.check(c.Tj), c.status) << c.Tj;
        EXPECT_EQ(monitor.is_ok(c.Tj), c.ok) << c.Tj;
        EXPECT_EQ(monitor.is_warning(c.Tj), c.warning) << c.Tj;
        EXPECT_EQ(monitor.is_exceeded(c.Tj), c.exceeded) << c.Tj;
    }
    // set_limits replaces the constructor's limits, so 65 sits in the warning band between 60 and
    // 70.
    ThermalLimitMonitor custom(80.0, 100.0);
    custom.set_limits(60.0, 70.0);
    EXPECT_DOUBLE_EQ(custom.T_warning(), 60.0);
    EXPECT_DOUBLE_EQ(custom.T_max(), 70.0);
    EXPECT_EQ(custom.check(65.0), 1);
}

// An empty result leaves every statistic at 0. The mean of 30, 50, 50 and 10 is 35.
TEST(ThermalResult, Statistics) {
    ThermalResult result;
    result.compute_stats();
    EXPECT_DOUBLE_EQ(result.T_max, 0.0);
    EXPECT_DOUBLE_EQ(result.T_avg, 0.0);
    EXPECT_DOUBLE_EQ(result.t_max, 0.0);

    result.times = {0.0, 1.0, 2.0, 3.0};
    result.temperatures = {30.0, 50.0, 50.0, 10.0};
    result.compute_stats();
    EXPECT_DOUBLE_EQ(result.T_max, 50.0);
    EXPECT_DOUBLE_EQ(result.t_max, 1.0);  // first of equal maxima
    EXPECT_DOUBLE_EQ(result.T_avg, 35.0);
    EXPECT_FALSE(result.exceeded_limit);

    // A peak without a time point has no time.
    result.times = {0.0, 1.0};
    result.temperatures = {30.0, 40.0, 60.0};
    result.compute_stats();
    EXPECT_DOUBLE_EQ(result.T_max, 60.0);
    EXPECT_TRUE(std::isnan(result.t_max));
}

// The MOSFET model pairs the given resistances with time constants 0.005, 0.05 and 2.0 s in that
// order; the four-parameter form takes (Rth, τ) pairs in turn; the simple model defaults to τ 1 s
// and an empty name.
TEST(ThermalModelFactory, TypicalNetworks) {
    const FosterNetwork mosfet = create_mosfet_thermal_model(0.5, 0.2, 1.0, "Q1");
    ASSERT_EQ(mosfet.num_stages(), 3u);
    EXPECT_DOUBLE_EQ(mosfet.total_Rth(), 1.7);
    EXPECT_EQ(mosfet.name(), "Q1");
    const double taus[] = {0.005, 0.05, 2.0};
    const double rths[] = {0.5, 0.2, 1.0};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(mosfet.stage(i).tau, taus[i]);
        EXPECT_DOUBLE_EQ(mosfet.stage(i).Rth, rths[i]);
    }
    const FosterNetwork four = create_from_datasheet_4param(0.1, 1e-4, 0.2, 1e-3, 0.3, 1e-2, 0.4, 1e-1, "D");
    ASSERT_EQ(four.num_stages(), 4u);
    EXPECT_DOUBLE_EQ(four.total_Rth(), 0.1 + 0.2 + 0.3 + 0.4);
    EXPECT_DOUBLE_EQ(four.stage(3).tau, 1e-1);
    const FosterNetwork simple = create_simple_thermal_model(2.0);
    ASSERT_EQ(simple.num_stages(), 1u);
    EXPECT_DOUBLE_EQ(simple.stage(0).tau, 1.0);
    EXPECT_DOUBLE_EQ(simple.total_Rth(), 2.0);
    EXPECT_EQ(simple.name(), "");
}
