/*
 * Loads the example buck netlists and runs them through the simulator from rest. The runs are
 * checked for settled output voltage, Newton iterations per step, factorisation cache use, an
 * energy balance, and agreement between periodic shooting and a long run. load_example records any
 * parser error as a failure and returns the circuit and options. average_over_last_period reduces
 * a run to one node's mean over its final switching period.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tarvex/parser/yaml_parser.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

using namespace tarvex::v1;

namespace {

// 10 µs, i.e. 100 kHz; used both as the averaging window and as the shooting period.
constexpr double switching_period = 1e-5;

struct ExampleRun {
    Circuit circuit;
    SimulationOptions options;
};

// On parser errors it records a non-fatal failure but still returns what was built.
ExampleRun load_example(const char* file) {
    parser::YamlParser parser;
    auto [circuit, options] = parser.load(std::filesystem::path(TARVEX_EXAMPLES_DIR) / file);
    EXPECT_TRUE(parser.errors().empty()) << file << ": " << ::testing::PrintToString(parser.errors());
    return {std::move(circuit), std::move(options)};
}

// Time average of a node voltage over the last switching period, by the trapezoidal rule.
double average_over_last_period(const SimulationResult& result, int node) {
    // With a 10 ms run the window starts at 9.99 ms.
    const double start = result.time.back() - switching_period;
    double area = 0.0;
    for (std::size_t k = 1; k < result.time.size(); ++k) {
        // Only intervals whose left sample is at or after the start count; the 1e-12 slack keeps a
        // sample that lands on the start despite rounding.
        if (result.time[k - 1] >= start - 1e-12) {
            area += 0.5 * (result.states[k][node] + result.states[k - 1][node]) * (result.time[k] - result.time[k - 1]);
        }
    }
    // Divides by the nominal period rather than by the summed interval lengths.
    return area / switching_period;
}

}  // namespace

TEST(ExampleConverters, BucksSettleJustUnderHalfTheInputFromRest) {
    for (const char* file : {"buck.yaml", "buck_synchronous.yaml"}) {
        ExampleRun example = load_example(file);
        Simulator simulator(example.circuit, example.options);
        // An all-zero initial state, sized to the full system, is the "from rest" start.
        const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(example.circuit.system_size()));
        ASSERT_TRUE(result.success) << file << ": " << result.message;
        EXPECT_EQ(result.message, "Transient completed") << file;
        EXPECT_NEAR(result.time.back(), 1e-2, 1e-12) << file;
        // With the Newton settings every switching circuit gets, a step settles the diode
        // (or nothing) in one or two iterations.
        EXPECT_LT(result.newton_iterations_total, 2.5 * static_cast<double>(result.total_steps)) << file;
        // Duty 0.5 of 48 V, less the drops across the 1 mΩ switches (and diode) at 4.8 A.
        const double average = average_over_last_period(result, example.circuit.get_node("out"));
        // The mean must land in (23.9, 24) V, just below half of 48 V.
        EXPECT_LT(average, 24.0) << file;
        EXPECT_GT(average, 23.9) << file;
    }
}

TEST(ExampleConverters, SynchronousBuckStepsOnCachedFactorisations) {
    ExampleRun example = load_example("buck_synchronous.yaml");
    // Shortened to 1 ms, which is 100 switching periods.
    example.options.tstop = 1e-3;
    Simulator simulator(example.circuit, example.options);
    const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(example.circuit.system_size()));
    ASSERT_TRUE(result.success) << result.message;
    const BackendTelemetry& telemetry = result.backend_telemetry;
    // Every step must go through the state-space primary path.
    EXPECT_EQ(telemetry.state_space_primary_steps, result.total_steps);
    // About one new factorisation at each of the two switch edges of a period, against 100
    // steps a period.
    EXPECT_LT(telemetry.linear_factor_cache_misses, 3 * 100);
    // Each step is either a cache hit or a miss, never both or neither.
    EXPECT_EQ(telemetry.linear_factor_cache_hits + telemetry.linear_factor_cache_misses, result.total_steps);
}

TEST(ExampleConverters, BuckEnergyDrawnIsLostOrStored) {
    ExampleRun example = load_example("buck.yaml");
    // Thermal is enabled so that the loss summary, the T(D1) channel and the electrothermal rows
    // are produced.
    example.options.tstop = 2e-3;
    example.options.thermal.enable = true;
    Simulator simulator(example.circuit, example.options);
    const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(example.circuit.system_size()));
    ASSERT_TRUE(result.success) << result.message;
    const Circuit& circuit = example.circuit;

    // Each step's powers are those of its end state, as the loss accounting takes them.
    const int source_branch = circuit.connections[circuit.device_index_by_name.at("Vin")].branch_index;
    double drawn = 0.0;
    for (std::size_t k = 1; k < result.time.size(); ++k) {
        // Power drawn is -48 V times the branch current, taken at each step's end state and
        // multiplied by the step length.
        drawn += -48.0 * result.states[k][source_branch] * (result.time[k] - result.time[k - 1]);
    }
    double lost = 0.0;
    for (const LossResult& row : result.loss_summary.device_losses) {
        lost += row.total_energy;
    }
    const Eigen::VectorXd& end = result.states.back();
    const double inductor_current = end[circuit.connections[circuit.device_index_by_name.at("L1")].branch_index];
    const double output_voltage = end[circuit.get_node("out")];
    // Energy still stored at the end: ½Li² plus ½Cv², with 100e-6 used for both the inductance and
    // the capacitance.
    const double stored =
        0.5 * 100e-6 * inductor_current * inductor_current + 0.5 * 100e-6 * output_voltage * output_voltage;
    ASSERT_GT(drawn, 0.0);
    // Losses plus stored energy must match the energy drawn to within 1%.
    EXPECT_NEAR(lost + stored, drawn, 0.01 * drawn) << "lost " << lost << " stored " << stored;
    EXPECT_TRUE(result.virtual_channels.contains("T(D1)"));
    // One electrothermal entry per device.
    EXPECT_EQ(result.component_electrothermal.size(), circuit.num_devices());
}

TEST(ExampleConverters, BuckShootingAgreesWithItsLongRun) {
    ExampleRun example = load_example("buck.yaml");
    const int out = example.circuit.get_node("out");
    Simulator plain(example.circuit, example.options);
    const SimulationResult run = plain.run_transient(Eigen::VectorXd::Zero(example.circuit.system_size()));
    ASSERT_TRUE(run.success) << run.message;
    const double settled = average_over_last_period(run, out);

    Simulator simulator(example.circuit, example.options);
    PeriodicSteadyStateOptions periodic;
    periodic.period = switching_period;
    // A relaxation of 1.0 applies each shooting update in full.
    periodic.relaxation = 1.0;
    periodic.tolerance = 1e-4;
    periodic.max_iterations = 2000;
    const PeriodicSteadyStateResult result = simulator.run_periodic_shooting(periodic);
    ASSERT_TRUE(result.success) << result.message;
    const double steady = average_over_last_period(result.last_cycle, out);
    // The two averages must agree within 0.5%, e.g. 0.12 V at 24 V.
    EXPECT_NEAR(steady, settled, 0.005 * settled);
    EXPECT_LT(steady, 24.0);
    // A periodic state ends where it starts: the output's first and last samples agree within 1
    // mV.
    EXPECT_NEAR(result.last_cycle.states.back()[out], result.last_cycle.states.front()[out], 1e-3);
}
