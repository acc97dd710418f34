/*
 * Checks how a transient run starts and how it fails before its first step. It covers the order of
 * the input checks, thermal checks that apply only when thermal is on, and a DC operating point
 * failure that either ends the run or falls back to the initial state. It also covers user stops
 * through a control object, progress reports and an empty time window. Each test builds an RcStep
 * circuit, usually with fixed_step_options. It runs a Simulator and compares the result's success
 * flag, diagnostic, message, telemetry and stored samples with exact expected values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "simulation/simulator/transient_support.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;
using tarvex::testing::fixed_step_options;
using tarvex::testing::RcStep;
using tarvex::testing::StopAtOnce;

namespace {

using tarvex::testing::nan_value;

// R1 with a Foster network of two resistances and one capacitance.
void mismatched_foster_lists(SimulationOptions& options) {
    // Two stage resistances against one capacitance: the sizes differ, which the thermal check
    // must reject once thermal is enabled.
    ThermalDeviceConfig config;
    config.network_kind = ThermalNetworkKind::Foster;
    config.stage_rth = {1.0, 2.0};
    config.stage_cth = {0.1};
    options.thermal_devices["R1"] = config;
}

}  // namespace

// The cases follow the order in which the checks run. The NaN-state case also breaks the time
// window, and expecting the state error there shows that the state check comes before the window
// check.
TEST(TransientEntry, InvalidInputsGiveTheirFailureInCheckOrder) {
    struct InputCase {
        const char* name;
        Eigen::VectorXd x0;
        std::function<void(SimulationOptions&)> change;
        SimulationDiagnosticCode code;
        const char* message;
    };
    // Three entries match the RC circuit's unknowns, as the expected message "expected 3, got 2"
    // for the short state shows.
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(3);
    Eigen::VectorXd with_nan = zero;
    with_nan[1] = nan_value;
    // Keeps the options exactly as fixed_step_options returns them, so only x0 can cause the
    // failure.
    const auto nothing = [](SimulationOptions&) {};
    const std::vector<InputCase> cases{
        {"empty state", Eigen::VectorXd(), nothing, SimulationDiagnosticCode::InvalidInitialState,
         "Transient simulation requires a non-empty initial state"},
        {"short state", Eigen::VectorXd::Zero(2), nothing, SimulationDiagnosticCode::InvalidInitialState,
         "Initial state size mismatch: expected 3, got 2"},
        {"NaN state before a broken window", with_nan, [](SimulationOptions& o) { o.tstop = -1.0; },
         SimulationDiagnosticCode::InvalidInitialState, "Initial state contains non-finite values"},
        {"tstop before tstart", zero, [](SimulationOptions& o) { o.tstop = -1.0; },
         SimulationDiagnosticCode::InvalidTimeWindow,
         "Invalid simulation time window: tstop must be finite and >= tstart"},
        {"dt NaN", zero, [](SimulationOptions& o) { o.dt = nan_value; }, SimulationDiagnosticCode::InvalidTimestep,
         "Invalid timestep configuration: dt, dt_min, and dt_max must be finite"},
        {"dt 0", zero, [](SimulationOptions& o) { o.dt = 0.0; }, SimulationDiagnosticCode::InvalidTimestep,
         "Invalid timestep bounds: require dt > 0, dt_min > 0, and dt_max >= dt_min"},
        {"dt_max below dt_min", zero,
         [](SimulationOptions& o) {
             // dt_min stays positive, so only dt_max < dt_min breaks the bounds, yet the same
             // message as for dt = 0 is expected.
             o.dt_min = 1e-6;
             o.dt_max = 1e-7;
         },
         SimulationDiagnosticCode::InvalidTimestep,
         "Invalid timestep bounds: require dt > 0, dt_min > 0, and dt_max >= dt_min"},
        {"mismatched Foster lists", zero,
         [](SimulationOptions& o) {
             // Thermal must be on for the device lists to be checked;
             // TransientEntry.ThermalSettingsAreNotCheckedWithThermalOff covers the reverse.
             o.thermal.enable = true;
             mismatched_foster_lists(o);
         },
         SimulationDiagnosticCode::InvalidThermalConfiguration,
         "Invalid thermal configuration for component 'R1': stage_rth/stage_cth must have equal size"},
        {"ambient NaN", zero,
         [](SimulationOptions& o) {
             o.thermal.enable = true;
             o.thermal.ambient = nan_value;
         },
         SimulationDiagnosticCode::InvalidThermalConfiguration,
         "Invalid thermal configuration: simulation.thermal.ambient must be finite"},
        // The model adds and subtracts temperatures: one near the largest double would
        // overflow within the run and fail it only at its end.
        {"ambient beyond the thermal model", zero,
         [](SimulationOptions& o) {
             o.thermal.enable = true;
             // -1e308 is finite, so it passes the finite check and fails only the range check
             // against [-1e300, 1e300].
             o.thermal.ambient = -1e308;
         },
         SimulationDiagnosticCode::InvalidThermalConfiguration,
         "Invalid thermal configuration: simulation.thermal.ambient must be within [-1e300, 1e300], the "
         "temperatures the thermal model holds"},
        {"starting temperature beyond the thermal model", zero,
         [](SimulationOptions& o) {
             o.thermal.enable = true;
             // operator[] creates the R1 entry with defaults, so only temp_init is out of range.
             o.thermal_devices["R1"].temp_init = 1e308;
         },
         SimulationDiagnosticCode::InvalidThermalConfiguration,
         "Invalid thermal configuration for component 'R1': temp_init must be within [-1e300, 1e300], the "
         "temperatures the thermal model holds"},
    };
    // A fresh circuit and fresh options for each case keep one case's changes from reaching the
    // next.
    for (const InputCase& c : cases) {
        RcStep rc;
        SimulationOptions options = fixed_step_options(1e-5, 1e-6);
        c.change(options);
        Simulator simulator(rc.circuit, options);
        // Counts data callback calls; it must stay at zero because every failure comes before the
        // first sample.
        int samples = 0;
        const SimulationResult result =
            simulator.run_transient(c.x0, [&](double, const Eigen::VectorXd&) { ++samples; });
        EXPECT_FALSE(result.success) << c.name;
        EXPECT_EQ(result.final_status, SolverStatus::NumericalError) << c.name;
        EXPECT_EQ(result.diagnostic, c.code) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        // The telemetry names the failure after the diagnostic, and the formulation mode is
        // reported even for a run that never stepped.
        EXPECT_EQ(result.backend_telemetry.failure_reason, failure_reason_name(c.code)) << c.name;
        EXPECT_EQ(result.backend_telemetry.formulation_mode, "projected_wrapper") << c.name;
        EXPECT_TRUE(result.time.empty()) << c.name;
        EXPECT_EQ(samples, 0) << c.name;
    }
}

// With thermal.enable left as constructed, a NaN ambient and mismatched Foster lists must both go
// unchecked, and the run succeeds.
TEST(TransientEntry, ThermalSettingsAreNotCheckedWithThermalOff) {
    RcStep rc;
    SimulationOptions options = fixed_step_options(1e-5, 1e-6);
    mismatched_foster_lists(options);
    options.thermal.ambient = nan_value;
    Simulator simulator(rc.circuit, options);
    const SimulationResult result = simulator.run_transient(rc.zero_state());
    EXPECT_TRUE(result.success) << result.message;
}

TEST(TransientEntry, DcFailureEndsTheRunOrStartsFromTheInitialState) {
    // Runs once without the linear solver fallback and once with it, from the same failing DC
    // setup.
    for (const bool fallback : {false, true}) {
        RcStep rc;
        SimulationOptions options = fixed_step_options(1e-4, 1e-6);
        // Source stepping fails on this circuit; the expected message says it requires a scaled
        // system function.
        options.dc_config.strategy = DCStrategy::SourceStepping;
        options.linear_solver.allow_fallback = fallback;
        Simulator simulator(rc.circuit, options);
        // No initial state is passed, so the run first tries to solve a DC operating point.
        const SimulationResult result = simulator.run_transient();
        if (!fallback) {
            EXPECT_FALSE(result.success);
            EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::DcOperatingPointFailure);
            EXPECT_EQ(result.message, "DC operating point failed: Source stepping requires scaled system function");
            EXPECT_TRUE(result.time.empty());
            continue;
        }
        // With fallback allowed, the run starts from the initial state instead, counted as one
        // escalation and one backend recovery.
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.message, "Transient completed (startup fallback after DC operating point failure)");
        EXPECT_EQ(result.backend_telemetry.escalation_count, 1);
        EXPECT_EQ(result.backend_telemetry.backend_recovery_count, 1);
        // From rest the capacitor charges along the closed form.
        EXPECT_NEAR(result.states.back()[rc.out], RcStep::response(1e-4), 1e-3);
    }
}

namespace {

// Stops the run at a given poll.
class StopAtPoll : public StopAtOnce {
public:
    // stop_poll is the poll on which should_stop first returns true. The polls counter comes from
    // StopAtOnce; with stop_poll 5, polls 1 to 4 return false and poll 5 returns true.
    explicit StopAtPoll(int stop_poll) : stop_poll(stop_poll) {}
    bool should_stop() override { return ++polls >= stop_poll; }

private:
    int stop_poll;
};

}  // namespace

TEST(TransientEntry, AStopAfterTheStartupFallbackIsReportedAsAStop) {
    // Poll 1 stops on the first poll; poll 5 stops a few steps into the run.
    for (const int stop_poll : {1, 5}) {
        SCOPED_TRACE("stop at poll " + std::to_string(stop_poll));
        // The same stop on a run from rest, with no DC point and so no fallback.
        RcStep plain;
        StopAtPoll plain_control(stop_poll);
        // The reference starts from the zero state, so it has no DC point and no fallback; its
        // samples are what the stopped fallback run must match.
        const SimulationResult expected =
            Simulator(plain.circuit, fixed_step_options(1e-4, 1e-6)).run_transient(plain.zero_state(), {}, {},
                                                                                    &plain_control);

        RcStep rc;
        SimulationOptions options = fixed_step_options(1e-4, 1e-6);
        options.dc_config.strategy = DCStrategy::SourceStepping;  // fails: no scaled system
        options.linear_solver.allow_fallback = true;
        Simulator simulator(rc.circuit, options);
        StopAtPoll control(stop_poll);
        // No initial state is given, so the DC point is tried, fails, and the run falls back
        // before the stop takes effect.
        const SimulationResult stopped = simulator.run_transient({}, {}, &control);
        EXPECT_EQ(stopped.success, expected.success);
        // The stop diagnostic and message replace the fallback's completion message.
        EXPECT_EQ(stopped.diagnostic, SimulationDiagnosticCode::UserStopRequested);
        EXPECT_EQ(stopped.message, "Simulation stopped by user");
        ASSERT_EQ(stopped.time, expected.time);
        EXPECT_LT(stopped.time.back(), 1e-4);
        EXPECT_NEAR(stopped.states.back()[rc.out], RcStep::response(stopped.time.back()), 1e-6);

        // The simulator still runs to the end, through the fallback, along the closed form.
        const SimulationResult full = simulator.run_transient();
        ASSERT_TRUE(full.success) << full.message;
        EXPECT_EQ(full.message, "Transient completed (startup fallback after DC operating point failure)");
        EXPECT_NEAR(full.states.back()[rc.out], RcStep::response(1e-4), 1e-6);
    }
}

// Starting from the DC operating point, the capacitor already sits at its final value, so every
// sample stays near 1.0.
TEST(TransientEntry, RunFromTheDcOperatingPointStaysThere) {
    RcStep rc;
    Simulator simulator(rc.circuit, fixed_step_options(1e-4, 1e-5));
    const SimulationResult result = simulator.run_transient();
    ASSERT_TRUE(result.success) << result.message;
    for (const Eigen::VectorXd& state : result.states) {
        EXPECT_NEAR(state[rc.out], 1.0, 1e-6);
    }
}

// StopAtOnce stops on the first poll. The start sample is already stored by then, so one sample
// remains, and a user stop still counts as success.
TEST(TransientEntry, StopOnTheFirstPollKeepsOnlyTheFirstSample) {
    RcStep rc;
    Simulator simulator(rc.circuit, fixed_step_options(1e-4, 1e-6));
    StopAtOnce control;
    const SimulationResult result = simulator.run_transient(rc.zero_state(), {}, {}, &control);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::UserStopRequested);
    EXPECT_EQ(result.message, "Simulation stopped by user");
    EXPECT_EQ(result.time.size(), 1u);
    EXPECT_EQ(control.polls, 1);
}

TEST(TransientEntry, ProgressReportsEverySampleAndOnceMore) {
    RcStep rc;
    Simulator simulator(rc.circuit, fixed_step_options(1e-5, 1e-6));
    std::vector<tarvex::SimulationProgress> reports;
    tarvex::ProgressCallbackConfig progress;
    progress.callback = [&](const tarvex::SimulationProgress& report) { reports.push_back(report); };
    // A zero interval and a one-sample minimum make every sample produce a report.
    progress.min_interval_ms = 0.0;
    progress.min_samples = 1;
    int samples = 0;
    const SimulationResult result = simulator.run_transient_with_progress(
        [&](double, const Eigen::VectorXd&) { ++samples; }, {}, nullptr, progress);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(samples, static_cast<int>(result.time.size()));
    // One report per sample plus a final one at completion, which reports 100 percent,
    // reserved_count -1 and the run's total time.
    ASSERT_EQ(reports.size(), result.time.size() + 1);
    EXPECT_DOUBLE_EQ(reports.back().percent, 100.0);
    EXPECT_EQ(reports.back().samples, static_cast<std::int64_t>(result.time.size()));
    EXPECT_EQ(reports.back().reserved_count, -1);
    EXPECT_DOUBLE_EQ(reports.back().elapsed_seconds, result.total_time_seconds);
    // The second report is the sample one step of 1e-6 s after t = 0, so the sample count already
    // includes the start.
    EXPECT_DOUBLE_EQ(reports[1].time, 1e-6);
    EXPECT_EQ(reports[1].samples, 2);
}

TEST(TransientEntry, EmptyTimeWindowRecordsTheStartOnly) {
    RcStep rc;
    // tstop equals tstart, which is an empty window but a valid one, since the check requires only
    // tstop >= tstart.
    SimulationOptions options = fixed_step_options(0.0, 1e-6);
    Simulator simulator(rc.circuit, options);
    Eigen::VectorXd x0 = rc.zero_state();
    // A nonzero entry shows that the single stored state is x0 exactly as given, with no solve
    // applied and no steps taken.
    x0[0] = 1.0;
    std::vector<double> sample_times;
    const SimulationResult result =
        simulator.run_transient(x0, [&](double t, const Eigen::VectorXd&) { sample_times.push_back(t); });
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Transient completed");
    ASSERT_EQ(result.time.size(), 1u);
    EXPECT_EQ(result.time[0], 0.0);
    EXPECT_EQ(result.states[0], x0);
    EXPECT_EQ(sample_times, std::vector<double>{0.0});
    EXPECT_EQ(result.total_steps, 0);
}
