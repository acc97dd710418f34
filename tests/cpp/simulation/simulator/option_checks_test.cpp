/*
 * Checks option validation before any analysis does work. Each bad field in `SimulationOptions`
 * makes `run_transient` fail with the `InvalidTimestep` diagnostic and an exact message naming the
 * field path and its printed value, and records no samples. After the refused runs, the circuit
 * must behave exactly like a fresh one. Other tests show which boundary values and presets pass,
 * that controller bounds derived at construction stay ordered, and that periodic-shooting options
 * are refused before any cycle is stepped. They also show that the DC strategy check runs before
 * the DC solve, and that `find_invalid_newton_option` prepends the caller's prefix to field names.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "simulation/simulator/simulator_test_support.hpp"
#include "simulation/simulator/transient_support.hpp"
#include "tarvex/simulation/option_checks.hpp"

using namespace tarvex::v1;
using tarvex::testing::fixed_step_options;
using tarvex::testing::RcStep;

namespace {

// These two values print as "nan" and "inf" in the expected messages.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// `change` breaks one setting of an otherwise valid `rc_options()`, and `message` is the full text
// the run must report.
struct OptionCase {
    std::function<void(SimulationOptions&)> change;
    const char* message;
};

// A variable-step RC charge that every case below starts from.
SimulationOptions rc_options() {
    SimulationOptions options;
    options.tstop = 2e-3;
    options.dt = 1e-5;
    return options;
}

}  // namespace

TEST(OptionChecks, AnUnusableOptionFailsTheRunNamingFieldAndValue) {
    const std::vector<OptionCase> cases{
        {[](SimulationOptions& o) {
             // Each bound is valid alone; only their order is refused. The message names `dt_min`
             // and shows `dt_max` in parentheses.
             o.timestep_config.dt_min = 1e-3;
             o.timestep_config.dt_max = 1e-9;
         },
         "Invalid option timestep_config.dt_min = 0.001: must be <= timestep_config.dt_max (1e-09)"},
        {[](SimulationOptions& o) { o.timestep_config.safety_factor = -1.0; },
         "Invalid option timestep_config.safety_factor = -1: must be finite and > 0"},
        {[](SimulationOptions& o) { o.timestep_config.error_tolerance = nan_value; },
         "Invalid option timestep_config.error_tolerance = nan: must be finite and > 0"},
        {[](SimulationOptions& o) { o.timestep_config.growth_factor = inf_value; },
         "Invalid option timestep_config.growth_factor = inf: must be finite and >= 1"},
        {[](SimulationOptions& o) { o.timestep_config.growth_factor = 0.5; },
         "Invalid option timestep_config.growth_factor = 0.5: must be finite and >= 1"},
        {[](SimulationOptions& o) { o.timestep_config.shrink_factor = 2.0; },
         "Invalid option timestep_config.shrink_factor = 2: must be finite, > 0 and <= 1"},
        {[](SimulationOptions& o) { o.timestep_config.k_i = -1.0; },
         "Invalid option timestep_config.k_i = -1: must be finite and >= 0"},
        {[](SimulationOptions& o) { o.timestep_config.max_newton_iterations = -1; },
         "Invalid option timestep_config.max_newton_iterations = -1: must be >= 1"},
        {[](SimulationOptions& o) { o.timestep_config.newton_feedback_gain = 1.5; },
         "Invalid option timestep_config.newton_feedback_gain = 1.5: must be finite, >= 0 and <= 1"},
        {[](SimulationOptions& o) { o.timestep_config.max_growth_rate = inf_value; },
         "Invalid option timestep_config.max_growth_rate = inf: must be finite and >= 1"},
        {[](SimulationOptions& o) {
             // With both weights at zero, the `newton_weight` rule is reported, not the growth
             // rule the next case hits.
             o.timestep_config.lte_weight = 0.0;
             o.timestep_config.newton_weight = 0.0;
         },
         "Invalid option timestep_config.newton_weight = 0: must be > 0 when lte_weight is 0"},
        // With the default factors the Newton term alone grows a step by 0.3 * 1.4 at most.
        {[](SimulationOptions& o) { o.timestep_config.lte_weight = 0.0; },
         "Invalid option timestep_config.lte_weight = 0: lets no step grow: lte_weight * growth_factor + "
         "newton_weight * (1 + newton_feedback_gain) must be > 1"},
        {[](SimulationOptions& o) {
             // With zero feedback gain, the Newton term adds only 0.1 × (1 + 0) = 0.1, so 0.3 ×
             // the default growth factor + 0.1 must come to at most 1 for this case to fail.
             o.timestep_config.lte_weight = 0.3;
             o.timestep_config.newton_weight = 0.1;
             o.timestep_config.newton_feedback_gain = 0.0;
         },
         "Invalid option timestep_config.lte_weight = 0.3: lets no step grow: lte_weight * growth_factor + "
         "newton_weight * (1 + newton_feedback_gain) must be > 1"},
        {[](SimulationOptions& o) { o.lte_config.voltage_tolerance = nan_value; },
         "Invalid option lte_config.voltage_tolerance = nan: must be finite and > 0"},
        {[](SimulationOptions& o) { o.lte_config.history_depth = 1; },
         "Invalid option lte_config.history_depth = 1: must be >= 2"},
        {[](SimulationOptions& o) { o.bdf_config.min_order = -1; },
         "Invalid option bdf_config.min_order = -1: must be between 1 and 5"},
        {[](SimulationOptions& o) {
             o.bdf_config.min_order = 3;
             o.bdf_config.max_order = 2;
         },
         "Invalid option bdf_config.min_order = 3: must be <= bdf_config.max_order (2)"},
        {[](SimulationOptions& o) { o.stiffness_config.dt_backoff = 5.0; },
         "Invalid option stiffness_config.dt_backoff = 5: must be finite, > 0 and <= 1"},
        {[](SimulationOptions& o) { o.stiffness_config.stiff_integrator = static_cast<Integrator>(99); },
         "Invalid option stiffness_config.stiff_integrator = 99: must be a value of Integrator"},
        {[](SimulationOptions& o) { o.integrator = static_cast<Integrator>(-1); },
         "Invalid option integrator = -1: must be a value of Integrator"},
        {[](SimulationOptions& o) { o.max_step_retries = -1; }, "Invalid option max_step_retries = -1: must be >= 0"},
        {[](SimulationOptions& o) { o.fallback_policy.gmin_growth = 0.5; },
         "Invalid option fallback_policy.gmin_growth = 0.5: must be finite and >= 1"},
        {[](SimulationOptions& o) { o.model_regularization.escalation_factor = nan_value; },
         "Invalid option model_regularization.escalation_factor = nan: must be finite and >= 1"},
        {[](SimulationOptions& o) { o.newton_options.tolerances.residual_tol = nan_value; },
         "Invalid option newton_options.tolerances.residual_tol = nan: must be finite and >= 0"},
        {[](SimulationOptions& o) { o.newton_options.tolerances.voltage_abstol = -1e-9; },
         "Invalid option newton_options.tolerances.voltage_abstol = -1e-09: must be finite and >= 0"},
        {[](SimulationOptions& o) { o.newton_options.max_iterations = 0; },
         "Invalid option newton_options.max_iterations = 0: must be >= 1"},
        {[](SimulationOptions& o) { o.newton_options.max_voltage_step = -1.0; },
         "Invalid option newton_options.max_voltage_step = -1: must be > 0"},
        {[](SimulationOptions& o) { o.newton_options.trust_shrink = 0.0; },
         "Invalid option newton_options.trust_shrink = 0: must be finite, > 0 and <= 1"},
        {[](SimulationOptions& o) { o.linear_solver.iterative_config.tolerance = nan_value; },
         "Invalid option linear_solver.iterative_config.tolerance = nan: must be finite and > 0"},
        {[](SimulationOptions& o) { o.linear_solver.fallback_order = {LinearSolverKind::KLU, LinearSolverKind(99)}; },
         "Invalid option linear_solver.fallback_order[1] = 99: must be a value of LinearSolverKind"},
        {[](SimulationOptions& o) { o.switching_energy["R1"].eoff = nan_value; },
         "Invalid option switching_energy[R1].eoff = nan: must be finite and >= 0"},
    };
    // One circuit serves every case, so the comparison after the loop can show that no refused run
    // changed its state.
    RcStep rc;
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.message);
        SimulationOptions options = rc_options();
        c.change(options);
        const SimulationResult result = Simulator(rc.circuit, options).run_transient(rc.zero_state());
        EXPECT_FALSE(result.success);
        // Every refusal, even for Newton, solver or switching-energy fields, reports the
        // `InvalidTimestep` diagnostic and the "invalid_timestep" failure reason.
        EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::InvalidTimestep);
        EXPECT_EQ(result.backend_telemetry.failure_reason, "invalid_timestep");
        EXPECT_EQ(result.message, c.message);
        // An empty time vector shows the refusal came before the first sample.
        EXPECT_TRUE(result.time.empty());
    }
    // The refused runs touched nothing: the circuit runs as a new one does.
    const SimulationResult after = Simulator(rc.circuit, rc_options()).run_transient(rc.zero_state());
    RcStep fresh;
    const SimulationResult expected = Simulator(fresh.circuit, rc_options()).run_transient(fresh.zero_state());
    ASSERT_TRUE(after.success);
    EXPECT_EQ(after.time, expected.time);
    EXPECT_EQ(after.states.back(), expected.states.back());
}

TEST(OptionChecks, BoundsThatMeanNoBoundAndTheDefaultsPass) {
    SimulationOptions options = rc_options();
    // Infinite voltage step and trust limits, a negative cache tolerance, an infinite conditioning
    // threshold and a zero initial step are all accepted. The first case list refused a negative
    // `max_voltage_step`.
    options.newton_options.max_voltage_step = inf_value;
    options.newton_options.trust_max = inf_value;
    options.newton_options.krylov_residual_cache_tolerance = -1.0;
    options.stiffness_config.conditioning_error_threshold = inf_value;
    options.timestep_config.dt_initial = 0.0;
    // A zero `newton_weight` passes here because the default `lte_weight` is nonzero; compare the
    // case with both weights zero.
    options.timestep_config.newton_weight = 0.0;
    RcStep rc;
    const SimulationResult result = Simulator(rc.circuit, options).run_transient(rc.zero_state());
    EXPECT_TRUE(result.success) << result.message;

    SimulationOptions presets;
    // Each built-in timestep preset must pass the transient check on an otherwise default options
    // object.
    for (const AdvancedTimestepConfig& c : {AdvancedTimestepConfig::defaults(), AdvancedTimestepConfig::for_switching(),
                                            AdvancedTimestepConfig::for_power_electronics()}) {
        presets.timestep_config = c;
        EXPECT_FALSE(find_invalid_transient_option(presets));
    }
    presets.lte_config = RichardsonLTEConfig::step_doubling();
    EXPECT_FALSE(find_invalid_transient_option(presets));
    // The same options must also pass the DC-side check.
    EXPECT_FALSE(find_invalid_dc_option(presets));
}

// Construction gives a switching circuit's controller bounds from the run's own; a floor
// above the nominal ceiling lifts the ceiling, so that the run is not refused for bounds it
// did not write.
TEST(OptionChecks, ControllerBoundsDerivedFromARunsFloorStayInOrder) {
    // With dt_max = 1e-2 the floor of 1e-3 lies below the ceiling. With dt_max = 1e-3 the two are
    // equal. Both runs must succeed.
    for (const double dt_max : {1e-2, 1e-3}) {
        Circuit circuit = tarvex::testing::diode_circuit();
        SimulationOptions options;
        options.tstop = 1e-2;
        options.dt = 1e-6;
        options.dt_min = 1e-3;
        options.dt_max = dt_max;
        Simulator simulator(circuit, options);
        // Checked right after construction, before the run validates the options.
        EXPECT_LE(simulator.options.timestep_config.dt_min, simulator.options.timestep_config.dt_max);
        const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()));
        EXPECT_TRUE(result.success) << dt_max << ": " << result.message;
    }
}

TEST(OptionChecks, ShootingRefusesSettingsWithWhichItCouldNotEnd) {
    struct PeriodicCase {
        double tolerance;
        double relaxation;
        const char* message;
    };
    // Non-finite or negative tolerances and non-positive or non-finite relaxation are refused. The
    // message prefix is `periodic_options.`, added after "Invalid option ".
    for (const PeriodicCase& c : {PeriodicCase{inf_value, 0.5, "periodic_options.tolerance = inf: must be finite and >= 0"},
                                  {nan_value, 0.5, "periodic_options.tolerance = nan: must be finite and >= 0"},
                                  {-1.0, 0.5, "periodic_options.tolerance = -1: must be finite and >= 0"},
                                  {1e-6, nan_value, "periodic_options.relaxation = nan: must be finite and > 0"},
                                  {1e-6, 0.0, "periodic_options.relaxation = 0: must be finite and > 0"},
                                  {1e-6, -inf_value, "periodic_options.relaxation = -inf: must be finite and > 0"}}) {
        RcStep rc;
        PeriodicSteadyStateOptions periodic;
        periodic.period = 1e-3;
        periodic.tolerance = c.tolerance;
        periodic.relaxation = c.relaxation;
        const PeriodicSteadyStateResult result =
            Simulator(rc.circuit, rc_options()).run_periodic_shooting(rc.zero_state(), periodic);
        EXPECT_FALSE(result.success) << c.message;
        // Both the tolerance and relaxation refusals use the `PeriodicInvalidPeriod` diagnostic.
        EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::PeriodicInvalidPeriod) << c.message;
        EXPECT_EQ(result.message, std::string("Invalid option ") + c.message);
        EXPECT_EQ(result.iterations, 0) << c.message;
        // Zero iterations and an unmoved circuit clock show that no cycle was stepped.
        EXPECT_EQ(rc.circuit.current_time(), 0.0) << c.message;
    }
}

TEST(OptionChecks, TheDcPointChecksItsStrategySettingsFirst) {
    RcStep rc;
    SimulationOptions options = fixed_step_options(1e-4, 1e-5);
    // Zero is outside the range (0, 1] that the message states for `dt_decrease`.
    options.dc_config.pseudo_config.dt_decrease = 0.0;
    Simulator simulator(rc.circuit, options);
    const DCAnalysisResult dc = simulator.dc_operating_point();
    EXPECT_FALSE(dc.success);
    EXPECT_EQ(dc.message, "Invalid option dc_config.pseudo_config.dt_decrease = 0: must be finite, > 0 and <= 1");

    // From the DC point, the run fails before it solves anything: no start-up fallback.
    const SimulationResult run = simulator.run_transient();
    EXPECT_FALSE(run.success);
    EXPECT_EQ(run.diagnostic, SimulationDiagnosticCode::InvalidTimestep);
    EXPECT_EQ(run.message, dc.message);
    // Zero escalations show the DC-point option error ended the run without the start-up fallback
    // seen in the nested-analysis test.
    EXPECT_EQ(run.backend_telemetry.escalation_count, 0);

    options.dc_config.pseudo_config.dt_decrease = 0.5;
    // `set_options` replaces the rejected settings on the same simulator, and the DC point then
    // solves the RC output to 1 V.
    simulator.set_options(options);
    const DCAnalysisResult good = simulator.dc_operating_point();
    ASSERT_TRUE(good.success) << good.message;
    EXPECT_NEAR(good.newton_result.solution[rc.out], 1.0, 1e-9);
}

TEST(OptionChecks, NewtonFieldsCarryTheCallersPrefix) {
    NewtonOptions options;
    // Default Newton options pass even with an empty prefix.
    EXPECT_FALSE(find_invalid_newton_option(options, ""));
    options.tolerances.current_reltol = -0.5;
    const auto invalid = find_invalid_newton_option(options, "newton_options.");
    ASSERT_TRUE(invalid);
    // The prefix passed in is written before the field path, here giving
    // `newton_options.tolerances.current_reltol`.
    EXPECT_EQ(invalid_option_message(*invalid),
              "Invalid option newton_options.tolerances.current_reltol = -0.5: must be finite and >= 0");
}
