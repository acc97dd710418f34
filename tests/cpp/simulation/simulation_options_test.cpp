/*
 * Checks the default values of SimulationOptions and of every record nested in it, the named
 * timestep presets, how the adaptive flag and the step mode keep each other in step, when variable
 * stepping is in effect, and how two enums turn into text. Most defaults are tables of rows, each
 * pairing a label with an actual value and the expected one, handed to expect_fields. The timestep
 * presets are flattened into fixed-order arrays of doubles, so one comparison covers a whole
 * preset and the case name points at the one that differs. Tests only read default-constructed
 * objects or objects they change themselves, so they can run in any order.
 */
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "simulation/record_fields.hpp"
#include "tarvex/simulation/simulation_options.hpp"

using namespace tarvex::v1;

TEST(SimulationOptions, Defaults) {
    SimulationOptions options;
    EXPECT_TRUE(options.adaptive_timestep);
    EXPECT_EQ(options.step_mode, TransientStepMode::Variable);
    EXPECT_FALSE(options.step_mode_explicit);
    // The options carry their own timestep_config, and it is not a plain TimestepConfig: dt_min
    // 1e-10, dt_max 1e-4 and error_tolerance 1e-3 match the for_power_electronics row of the
    // preset table, and the 0.4 feedback gain matches that preset's advanced row.
    EXPECT_DOUBLE_EQ(options.timestep_config.dt_min, 1e-10);
    EXPECT_DOUBLE_EQ(options.timestep_config.dt_max, 1e-4);
    EXPECT_DOUBLE_EQ(options.timestep_config.error_tolerance, 1e-3);
    EXPECT_DOUBLE_EQ(options.timestep_config.newton_feedback_gain, 0.4);
    EXPECT_EQ(options.max_step_retries, 6);
    EXPECT_EQ(options.integrator, Integrator::Trapezoidal);
    EXPECT_EQ(options.lte_config.method, TimestepMethod::Richardson);
    // Sparse LU is the only entry in the solver order, but allow_fallback is on. Construction
    // tests rely on that flag: turning it off keeps the switch profile from being applied.
    EXPECT_EQ(options.linear_solver.order, std::vector<LinearSolverKind>{LinearSolverKind::SparseLU});
    EXPECT_TRUE(options.linear_solver.allow_fallback);
    // These lines pin single values of the standalone presets. The plain TimestepConfig
    // error_tolerance of 1e-4 differs from the options' 1e-3 checked above, so the two must not be
    // confused.
    EXPECT_DOUBLE_EQ(TimestepConfig().error_tolerance, 1e-4);
    EXPECT_DOUBLE_EQ(AdvancedTimestepConfig().dt_min, 1e-15);
    EXPECT_DOUBLE_EQ(AdvancedTimestepConfig::for_switching().dt_max, 1e-5);
    EXPECT_DOUBLE_EQ(TimestepConfig::aggressive().growth_factor, 3.0);
    EXPECT_EQ(RichardsonLTEConfig::step_doubling().method, TimestepMethod::StepDoubling);
}

// The top-level step bounds (dt_min 1e-12, dt_max 1e-3) are a separate pair from timestep_config's
// (1e-10, 1e-4), and this table checks only the top-level pair. The three per-device maps start
// empty with the standard default max_load_factor of 1.0.
TEST(SimulationOptions, TopLevelDefaultsTable) {
    SimulationOptions o;
    expect_fields("SimulationOptions", {
        {"tstart", o.tstart, 0.0},
        {"tstop", o.tstop, 1e-3},
        {"dt", o.dt, 1e-6},
        {"dt_min", o.dt_min, 1e-12},
        {"dt_max", o.dt_max, 1e-3},
        {"control_mode", o.control_mode, ControlUpdateMode::Auto},
        {"control_sample_time", o.control_sample_time, 0.0},
        {"formulation_mode", o.formulation_mode, FormulationMode::ProjectedWrapper},
        {"direct_formulation_fallback", o.direct_formulation_fallback, true},
        {"enable_bdf_order_control", o.enable_bdf_order_control, false},
        {"enable_periodic_shooting", o.enable_periodic_shooting, false},
        {"enable_harmonic_balance", o.enable_harmonic_balance, false},
        {"enable_events", o.enable_events, true},
        {"enable_losses", o.enable_losses, true},
        {"switching_energy.size", o.switching_energy.size(), 0},
        {"switching_energy_surfaces.size", o.switching_energy_surfaces.size(), 0},
        {"thermal_devices.size", o.thermal_devices.size(), 0},
        {"switching_energy.max_load_factor", o.switching_energy.max_load_factor(), 1.0},
        {"switching_energy_surfaces.max_load_factor", o.switching_energy_surfaces.max_load_factor(), 1.0},
        {"thermal_devices.max_load_factor", o.thermal_devices.max_load_factor(), 1.0},
    });
}

// Each record is default-constructed and const, so only its initialisers are tested. The stiffness
// record caps the BDF order at 1 and names BDF1 as its stiff integrator, while the BDF order
// record on its own allows orders 1 to 5.
TEST(SimulationOptions, NestedRecordDefaults) {
    const RichardsonLTEConfig lte;
    const BDFOrderConfig bdf;
    const StiffnessConfig st;
    const PeriodicSteadyStateOptions per;
    const HarmonicBalanceOptions hb;
    const SwitchingEnergy se;
    const ThermalCouplingOptions th;
    const FallbackPolicyOptions fb;
    expect_fields("nested options", {
        {"lte.method", lte.method, TimestepMethod::Richardson},
        {"lte.extrapolation_order", lte.extrapolation_order, 2},
        {"lte.voltage_tolerance", lte.voltage_tolerance, 1e-3},
        {"lte.current_tolerance", lte.current_tolerance, 1e-6},
        {"lte.use_weighted_norm", lte.use_weighted_norm, true},
        {"lte.history_depth", lte.history_depth, 5},
        {"bdf.min_order", bdf.min_order, 1},
        {"bdf.max_order", bdf.max_order, 5},
        {"bdf.initial_order", bdf.initial_order, 1},
        {"bdf.order_increase_threshold", bdf.order_increase_threshold, 0.5},
        {"bdf.order_decrease_threshold", bdf.order_decrease_threshold, 2.0},
        {"bdf.steps_before_increase", bdf.steps_before_increase, 3},
        {"bdf.enable_auto_order", bdf.enable_auto_order, true},
        {"stiffness.enable", st.enable, true},
        {"stiffness.rejection_streak_threshold", st.rejection_streak_threshold, 2},
        {"stiffness.newton_iter_threshold", st.newton_iter_threshold, 40},
        {"stiffness.newton_streak_threshold", st.newton_streak_threshold, 2},
        {"stiffness.cooldown_steps", st.cooldown_steps, 3},
        {"stiffness.dt_backoff", st.dt_backoff, 0.5},
        {"stiffness.max_bdf_order", st.max_bdf_order, 1},
        {"stiffness.monitor_conditioning", st.monitor_conditioning, true},
        {"stiffness.conditioning_error_threshold", st.conditioning_error_threshold, 1e-6},
        {"stiffness.switch_integrator", st.switch_integrator, true},
        {"stiffness.stiff_integrator", st.stiff_integrator, Integrator::BDF1},
        {"periodic.period", per.period, 0.0},
        {"periodic.max_iterations", per.max_iterations, 20},
        {"periodic.tolerance", per.tolerance, 1e-6},
        {"periodic.relaxation", per.relaxation, 0.5},
        {"periodic.store_last_transient", per.store_last_transient, true},
        {"harmonic.period", hb.period, 0.0},
        {"harmonic.num_samples", hb.num_samples, 32},
        {"harmonic.max_iterations", hb.max_iterations, 25},
        {"harmonic.tolerance", hb.tolerance, 1e-6},
        {"harmonic.relaxation", hb.relaxation, 1.0},
        {"harmonic.initialize_from_transient", hb.initialize_from_transient, true},
        {"switching_energy.eon", se.eon, 0.0},
        {"switching_energy.eoff", se.eoff, 0.0},
        {"switching_energy.err", se.err, 0.0},
        {"thermal.enable", th.enable, false},
        {"thermal.ambient", th.ambient, 25.0},
        {"thermal.policy", th.policy, ThermalCouplingPolicy::LossWithTemperatureScaling},
        {"thermal.default_rth", th.default_rth, 1.0},
        {"thermal.default_cth", th.default_cth, 0.1},
        {"fallback.trace_retries", fb.trace_retries, true},
        {"fallback.enable_transient_gmin", fb.enable_transient_gmin, true},
        {"fallback.gmin_retry_threshold", fb.gmin_retry_threshold, 2},
        {"fallback.gmin_initial", fb.gmin_initial, 1e-9},
        {"fallback.gmin_max", fb.gmin_max, 1e-3},
        {"fallback.gmin_growth", fb.gmin_growth, 10.0},
    });
}

// A per-device thermal record defaults to the same rth 1.0 and cth 0.1 as the global thermal
// defaults, and its initial and reference temperatures equal the 25.0 ambient. Regularisation is
// off unless enabled, and when enabled it applies only in recovery.
TEST(SimulationOptions, DeviceThermalAndRegularizationDefaults) {
    const ThermalDeviceConfig td;
    const ModelRegularizationOptions mr;
    expect_fields("per-device and regularisation", {
        {"thermal_device.enabled", td.enabled, true},
        {"thermal_device.network_kind", td.network_kind, ThermalNetworkKind::SingleRC},
        {"thermal_device.rth", td.rth, 1.0},
        {"thermal_device.cth", td.cth, 0.1},
        {"thermal_device.stage_rth.size", td.stage_rth.size(), 0},
        {"thermal_device.stage_cth.size", td.stage_cth.size(), 0},
        {"thermal_device.temp_init", td.temp_init, 25.0},
        {"thermal_device.temp_ref", td.temp_ref, 25.0},
        {"thermal_device.alpha", td.alpha, 0.004},
        {"thermal_device.shared_sink_rth", td.shared_sink_rth, 0.0},
        {"thermal_device.shared_sink_cth", td.shared_sink_cth, 0.0},
        {"regularization.enable_auto", mr.enable_auto, false},
        {"regularization.apply_only_in_recovery", mr.apply_only_in_recovery, true},
        {"regularization.retry_threshold", mr.retry_threshold, 2},
        {"regularization.max_escalations", mr.max_escalations, 4},
        {"regularization.escalation_factor", mr.escalation_factor, 2.0},
        {"regularization.mosfet_kp_max", mr.mosfet_kp_max, 8.0},
        {"regularization.mosfet_g_off_min", mr.mosfet_g_off_min, 1e-7},
        {"regularization.diode_g_on_max", mr.diode_g_on_max, 300.0},
        {"regularization.diode_g_off_min", mr.diode_g_off_min, 1e-9},
        {"regularization.igbt_g_on_max", mr.igbt_g_on_max, 5000.0},
        {"regularization.igbt_g_off_min", mr.igbt_g_off_min, 1e-9},
        {"regularization.switch_g_on_max", mr.switch_g_on_max, 5e5},
        {"regularization.switch_g_off_min", mr.switch_g_off_min, 1e-9},
        {"regularization.vcswitch_g_on_max", mr.vcswitch_g_on_max, 5e5},
        {"regularization.vcswitch_g_off_min", mr.vcswitch_g_off_min, 1e-9},
    });
    // The sink id is a std::string, so it is compared directly here rather than through a numeric
    // table row.
    EXPECT_EQ(td.shared_sink_id, "");
}

namespace {

using TimestepValues = std::array<double, 10>;
using AdvancedValues = std::array<double, 9>;

// The order of the ten fields here fixes the column order of every expected row in
// EveryFieldOfEveryPreset. max_rejections is an integer and is widened to double so it fits the
// same array.
TimestepValues values_of(const TimestepConfig& c) {
    return {c.dt_min,  c.dt_max,        c.dt_initial,   c.safety_factor,       c.error_tolerance,
            c.growth_factor, c.shrink_factor, double(c.max_rejections), c.k_p, c.k_i};
}

// Integer iteration counts and the smoothing flag are widened to double, so a true
// enable_smoothing shows up as 1 in the expected rows.
AdvancedValues advanced_values_of(const AdvancedTimestepConfig& c) {
    return {double(c.target_newton_iterations), double(c.min_newton_iterations), double(c.max_newton_iterations),
            c.newton_feedback_gain, c.max_growth_rate, c.max_shrink_rate, double(c.enable_smoothing),
            c.lte_weight, c.newton_weight};
}

}  // namespace

// An AdvancedTimestepConfig binds to values_of's TimestepConfig parameter, so its base fields are
// checked in the same layout as the plain presets. Its own fields are checked separately in the
// second table.
TEST(TimestepPresets, EveryFieldOfEveryPreset) {
    struct Case {
        const char* name;
        TimestepValues actual;
        TimestepValues expected;
    };
    // Only a few columns differ between rows. conservative lowers the safety factor to 0.8, the
    // growth to 1.5 and the gains to 0.05 and 0.1. aggressive raises them to 0.95, 3.0, 0.1 and
    // 0.2. for_switching narrows the bounds to 1e-12..1e-5 with safety 0.85. for_power_electronics
    // uses 1e-10..1e-4 and tolerance 1e-3. The last row shows that the options default equals
    // for_power_electronics.
    const Case cases[] = {
        {"TimestepConfig()", values_of(TimestepConfig()),
         {1e-15, 1e-3, 1e-9, 0.9, 1e-4, 2.0, 0.5, 10, 0.075, 0.175}},
        {"defaults", values_of(TimestepConfig::defaults()),
         {1e-15, 1e-3, 1e-9, 0.9, 1e-4, 2.0, 0.5, 10, 0.075, 0.175}},
        {"conservative", values_of(TimestepConfig::conservative()),
         {1e-15, 1e-3, 1e-9, 0.8, 1e-4, 1.5, 0.5, 10, 0.05, 0.1}},
        {"aggressive", values_of(TimestepConfig::aggressive()),
         {1e-15, 1e-3, 1e-9, 0.95, 1e-4, 3.0, 0.5, 10, 0.1, 0.2}},
        {"AdvancedTimestepConfig()", values_of(AdvancedTimestepConfig()),
         {1e-15, 1e-3, 1e-9, 0.9, 1e-4, 2.0, 0.5, 10, 0.075, 0.175}},
        {"advanced defaults", values_of(AdvancedTimestepConfig::defaults()),
         {1e-15, 1e-3, 1e-9, 0.9, 1e-4, 2.0, 0.5, 10, 0.075, 0.175}},
        {"for_switching", values_of(AdvancedTimestepConfig::for_switching()),
         {1e-12, 1e-5, 1e-9, 0.85, 1e-4, 2.0, 0.5, 10, 0.075, 0.175}},
        {"for_power_electronics", values_of(AdvancedTimestepConfig::for_power_electronics()),
         {1e-10, 1e-4, 1e-9, 0.9, 1e-3, 2.0, 0.5, 10, 0.075, 0.175}},
        {"options.timestep_config", values_of(SimulationOptions().timestep_config),
         {1e-10, 1e-4, 1e-9, 0.9, 1e-3, 2.0, 0.5, 10, 0.075, 0.175}},
    };
    // Comparing std::array uses exact element-wise equality, so any preset change, even round-off,
    // fails here and reports the case name.
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }

    struct AdvancedCase {
        const char* name;
        AdvancedValues actual;
        AdvancedValues expected;
    };
    // for_switching aims for 4 Newton iterations instead of 5 and caps growth at 1.5.
    // for_power_electronics changes only the Newton feedback gain, to 0.4.
    const AdvancedCase advanced[] = {
        {"AdvancedTimestepConfig()", advanced_values_of(AdvancedTimestepConfig()),
         {5, 2, 15, 0.3, 2.0, 0.25, 1, 0.7, 0.3}},
        {"advanced defaults", advanced_values_of(AdvancedTimestepConfig::defaults()),
         {5, 2, 15, 0.3, 2.0, 0.25, 1, 0.7, 0.3}},
        {"for_switching", advanced_values_of(AdvancedTimestepConfig::for_switching()),
         {4, 2, 15, 0.3, 1.5, 0.25, 1, 0.7, 0.3}},
        {"for_power_electronics", advanced_values_of(AdvancedTimestepConfig::for_power_electronics()),
         {5, 2, 15, 0.4, 2.0, 0.25, 1, 0.7, 0.3}},
    };
    for (const AdvancedCase& c : advanced) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }

    // step_doubling changes the method only: extrapolation order 2 and history depth 5 stay as in
    // the defaults. The depth is compared with 5u because the field is unsigned.
    const RichardsonLTEConfig doubling = RichardsonLTEConfig::step_doubling();
    EXPECT_EQ(doubling.method, TimestepMethod::StepDoubling);
    EXPECT_EQ(doubling.extrapolation_order, 2);
    EXPECT_EQ(doubling.history_depth, 5u);
    EXPECT_EQ(RichardsonLTEConfig::defaults().method, TimestepMethod::Richardson);
}

// set_adaptive_timestep moves step_mode with it but leaves the explicit flag clear. set_step_mode
// sets the flag and makes adaptive_timestep follow the mode. A later set_adaptive_timestep clears
// the flag again.
TEST(SimulationOptions, StepModeCoupling) {
    SimulationOptions options;
    options.set_adaptive_timestep(false);
    EXPECT_EQ(options.step_mode, TransientStepMode::Fixed);
    EXPECT_FALSE(options.step_mode_explicit);
    EXPECT_FALSE(options.variable_step_requested());
    options.set_step_mode(TransientStepMode::Fixed);
    EXPECT_FALSE(options.adaptive_timestep);
    EXPECT_TRUE(options.step_mode_explicit);
    options.set_adaptive_timestep(true);
    EXPECT_EQ(options.step_mode, TransientStepMode::Variable);
    EXPECT_FALSE(options.step_mode_explicit);
    options.set_step_mode(TransientStepMode::Variable);
    // A direct field write bypasses the setters, so step_mode stays Variable with the explicit
    // flag set, and variable_step_requested follows that explicit mode rather than the flag.
    options.adaptive_timestep = false;  // a raw write: the explicit mode wins
    EXPECT_TRUE(options.variable_step_requested());
}

// One row of the stepping table. The first five fields are written straight into the options, and
// variable is the expected result of variable_stepping_in_effect.
struct SteppingCase {
    const char* name;
    bool explicit_mode;
    TransientStepMode mode;
    bool adaptive;
    double dt_min;
    double dt_max;
    bool variable;
};

// The rows show two paths to variable stepping. An explicit mode decides by itself, regardless of
// adaptive_timestep or the bounds. Without an explicit mode, variable stepping needs adaptive on
// and dt_min and dt_max that differ by more than round-off.
TEST(SimulationOptions, VariableSteppingInEffect) {
    for (const SteppingCase& c : {
             SteppingCase{"adaptive with room", false, TransientStepMode::Variable, true, 1e-12, 1e-3, true},
             {"adaptive, bounds equal", false, TransientStepMode::Variable, true, 1e-6, 1e-6, false},
             // the scale is at least 1: bounds 1e-13 apart count as equal
             {"adaptive, bounds within round-off", false, TransientStepMode::Variable, true, 1e-6, 1e-6 + 1e-13,
              false},
             {"not adaptive", false, TransientStepMode::Variable, false, 1e-12, 1e-3, false},
             {"explicit variable, bounds equal", true, TransientStepMode::Variable, false, 1e-6, 1e-6, true},
             {"explicit fixed", true, TransientStepMode::Fixed, true, 1e-12, 1e-3, false},
         }) {
        // Each row starts from fresh options and writes the fields directly, which allows
        // combinations the setters would never produce, such as an explicit Variable mode with
        // adaptive off.
        SimulationOptions options;
        options.step_mode_explicit = c.explicit_mode;
        options.step_mode = c.mode;
        options.adaptive_timestep = c.adaptive;
        options.dt_min = c.dt_min;
        options.dt_max = c.dt_max;
        EXPECT_EQ(variable_stepping_in_effect(options), c.variable) << c.name;
    }
}

// A value outside the enum, 7 here, falls back to the projected-wrapper text instead of failing.
TEST(SimulationEnums, FormulationModeText) {
    EXPECT_EQ(formulation_mode_to_string(FormulationMode::Direct), "direct");
    EXPECT_EQ(formulation_mode_to_string(FormulationMode::ProjectedWrapper), "projected_wrapper");
    EXPECT_EQ(formulation_mode_to_string(static_cast<FormulationMode>(7)), "projected_wrapper");
}

// Codes 1 to 15 each have a fixed name. The None code 0 and the out-of-range codes 16 and -1 all
// give an empty name.
TEST(SimulationEnums, FailureReasonNames) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {0, ""},
        {1, "dc_operating_point_failure"},
        {2, "invalid_initial_state"},
        {3, "invalid_time_window"},
        {4, "invalid_timestep"},
        {5, "invalid_thermal_configuration"},
        {6, "user_stop_requested"},
        {7, "transient_step_failure"},
        {8, "periodic_invalid_period"},
        {9, "periodic_invalid_initial_state"},
        {10, "periodic_cycle_failure"},
        {11, "periodic_no_convergence"},
        {12, "harmonic_invalid_period"},
        {13, "harmonic_invalid_initial_state"},
        {14, "harmonic_diff_matrix_failure"},
        {15, "harmonic_solver_failure"},
        {16, ""},
        {-1, ""},
    };
    // The cast from int lets out-of-range codes reach failure_reason_name, which must handle them
    // without a matching enumerator.
    for (const Case& c : cases) {
        EXPECT_EQ(failure_reason_name(static_cast<SimulationDiagnosticCode>(c.code)), c.text) << c.code;
    }
}
