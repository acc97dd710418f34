// The periodic steady state of the example buck converter, found by shooting, against the
// example's own plain run from rest.

#include <gtest/gtest.h>

#include <filesystem>

#include "tarvex/parser/yaml_parser.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::parser;

namespace {

const std::filesystem::path examples = std::filesystem::path(__FILE__).parent_path() / "../../../examples";

constexpr double switching_period = 1e-5;  // s, 100 kHz

// Time average of one unknown over the samples of [from, to].
double average(const SimulationResult& run, int unknown, double from, double to) {
    double integral = 0.0;
    for (std::size_t k = 1; k < run.time.size(); ++k) {
        if (run.time[k - 1] >= from - 1e-12 && run.time[k] <= to + 1e-12) {
            integral += 0.5 * (run.states[k - 1][unknown] + run.states[k][unknown]) * (run.time[k] - run.time[k - 1]);
        }
    }
    return integral / (to - from);
}

}  // namespace

TEST(ExampleSteadyState, ShootingOnTheBuckAgreesWithItsLongRun) {
    YamlParser parser;
    auto [circuit, options] = parser.load(examples / "buck.yaml");
    ASSERT_TRUE(parser.errors().empty());
    const int out = circuit.get_node("out");

    Simulator plain(circuit, options);
    const SimulationResult run = plain.run_transient();
    ASSERT_TRUE(run.success) << run.message;
    const double settled = average(run, out, options.tstop - switching_period, options.tstop);

    Simulator simulator(circuit, options);
    PeriodicSteadyStateOptions periodic;
    periodic.period = switching_period;
    periodic.relaxation = 1.0;
    periodic.tolerance = 1e-4;
    periodic.max_iterations = 2000;
    const PeriodicSteadyStateResult result = simulator.run_periodic_shooting(periodic);
    ASSERT_TRUE(result.success) << result.message;
    const double steady = average(result.last_cycle, out, 0.0, switching_period);

    // Duty 0.5 of 48 V less the diode's and the switch's drops.
    EXPECT_GT(steady, 23.0);
    EXPECT_LT(steady, 24.0);
    EXPECT_NEAR(steady, settled, 0.005 * settled);
    // The period ends where it starts.
    EXPECT_NEAR(result.last_cycle.states.back()[out], result.last_cycle.states.front()[out], 1e-3);
}
