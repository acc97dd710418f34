/*
 * Checks how YamlParser reads the simulation section into SimulationOptions: which key reaches
 * which field, how unit suffixes, words and booleans are read, which later or deeper keys win,
 * what defaults a step mode fills in, and the exact diagnostics for bad values, unknown keys and
 * removed backend keys. Most tests build a netlist from a section text with simulation_netlist,
 * parse it, and compare errors and warnings as whole ordered lists, so the order in which the
 * parser emits diagnostics is itself pinned. Case tables are looped with each case's name streamed
 * into the failure message. Two tests call parse_yaml on one parser and one options object to show
 * what a step mode overwrites in options that already hold values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "simulation_test_support.hpp"
#include "parser_fixtures.hpp"
#include "parser_test_support.hpp"
#include "tarvex/parser/yaml_parser.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::parser;
using namespace tarvex::v1::parser::testing;

namespace {

// Expected lenient-mode warning for a key that is still accepted; since diagnostics are compared
// as whole lists, the text must match the parser's wording exactly.
std::string deprecated(const std::string& path, const std::string& replacement) {
    return "[TARVEX_YAML_W_DEPRECATED_FIELD] Deprecated field '" + path +
           "' remains accepted in schema v1 migration window; use '" + replacement + "' instead.";
}

// Strict-mode error for a removed backend key; RemovedBackendKeys shows the same keys turning into
// deprecation warnings when strict is false.
std::string removed_backend(const std::string& path) {
    return "[TARVEX_YAML_E_LEGACY_TRANSIENT_BACKEND] Removed transient backend key '" + path +
           "' is unsupported in strict mode. Migrate to 'simulation.step_mode: fixed|variable' with the native core.";
}

// Prefix for range and value errors outside the thermal section.
std::string invalid(const std::string& message) { return "[TARVEX_YAML_E_PARAM_INVALID] " + message; }

// The thermal section reports its range errors under this code rather than the invalid-parameter
// one.
std::string thermal_range(const std::string& message) { return "[TARVEX_YAML_E_THERMAL_RANGE_INVALID] " + message; }

// Replacement named by the adaptive_timestep deprecation and by the backend and sundials
// deprecations.
const std::string step_mode_replacement = "simulation.step_mode: fixed|variable";
// Raised for discrete control with no sample time and for a zero one; an infinite nested sample
// time also produces it, after its own range error.
const std::string discrete_without_sample_time =
    invalid("simulation.control_sample_time must be > 0 when simulation.control_mode is 'discrete'");

// One parse of a section text together with the complete error and warning lists it must produce.
struct DiagnosticCase {
    const char* name;
    std::string section;
    Diagnostics errors;
    // Defaults to empty, so a case that lists only errors also asserts that no warning appears.
    Diagnostics warnings = {};
};

// Parses each case separately with the same strictness; because errors and warnings are compared
// as ordered vectors, an extra, missing or reordered diagnostic fails, and the case name labels
// the failure.
void expect_diagnostics(const std::vector<DiagnosticCase>& cases, bool strict = true) {
    for (const DiagnosticCase& c : cases) {
        const Parsed parsed = parse(simulation_netlist(c.section), strict);
        EXPECT_EQ(parsed.errors, c.errors) << c.name;
        EXPECT_EQ(parsed.warnings, c.warnings) << c.name;
    }
}

}  // namespace

// Each row gives a key path, the text written for it, the option field read back and the expected
// number, with enums and booleans compared through their double value. The rows show the reader's
// vocabularies: unit suffixes scale the number, so 2p gives 2e-12 and 2Meg gives 2e6; words match
// across case and hyphens, so Sampled becomes Discrete, direct-dae Direct and Loss-Only LossOnly;
// yes, off and No read as booleans; and an integer key accepts 0x4 as 4.
TEST(SimulationSection, EveryRunSettingKeyReachesItsField) {
    const Parsed parsed = expect_rows({
        {"simulation.tstart", "1u", OPTION_FIELD(tstart), 1e-6},
        {"simulation.tstop", "5m", OPTION_FIELD(tstop), 5e-3},
        {"simulation.dt", "100n", OPTION_FIELD(dt), 1e-7},
        {"simulation.dt_min", "2p", OPTION_FIELD(dt_min), 2e-12},
        {"simulation.dt_max", "10u", OPTION_FIELD(dt_max), 1e-5},
        {"simulation.control_mode", "Sampled", OPTION_FIELD(control_mode), double(ControlUpdateMode::Discrete)},
        {"simulation.control_sample_time", "20u", OPTION_FIELD(control_sample_time), 2e-5},
        {"simulation.formulation", "direct-dae", OPTION_FIELD(formulation_mode), double(FormulationMode::Direct)},
        {"simulation.direct_formulation_fallback", "no", OPTION_FIELD(direct_formulation_fallback), 0},
        {"simulation.adaptive_timestep", "false", OPTION_FIELD(adaptive_timestep), 0},
        {"simulation.enable_events", "off", OPTION_FIELD(enable_events), 0},
        {"simulation.enable_losses", "No", OPTION_FIELD(enable_losses), 0},
        {"simulation.max_step_retries", "9", OPTION_FIELD(max_step_retries), 9},
        {"simulation.thermal.enabled", "yes", OPTION_FIELD(thermal.enable), 1},
        {"simulation.thermal.ambient", "40", OPTION_FIELD(thermal.ambient), 40},
        {"simulation.thermal.policy", "Loss-Only", OPTION_FIELD(thermal.policy),
         double(ThermalCouplingPolicy::LossOnly)},
        {"simulation.thermal.default_rth", "2.5", OPTION_FIELD(thermal.default_rth), 2.5},
        {"simulation.thermal.default_cth", "15m", OPTION_FIELD(thermal.default_cth), 0.015},
        {"simulation.fallback.trace_retries", "false", OPTION_FIELD(fallback_policy.trace_retries), 0},
        {"simulation.fallback.enable_transient_gmin", "off", OPTION_FIELD(fallback_policy.enable_transient_gmin), 0},
        {"simulation.fallback.gmin_retry_threshold", "0x4", OPTION_FIELD(fallback_policy.gmin_retry_threshold), 4},
        {"simulation.fallback.gmin_initial", "2n", OPTION_FIELD(fallback_policy.gmin_initial), 2e-9},
        {"simulation.fallback.gmin_max", "5m", OPTION_FIELD(fallback_policy.gmin_max), 5e-3},
        {"simulation.fallback.gmin_growth", "4", OPTION_FIELD(fallback_policy.gmin_growth), 4},
        {"simulation.model_regularization.enable_auto", "true", OPTION_FIELD(model_regularization.enable_auto), 1},
        {"simulation.model_regularization.apply_only_in_recovery", "false",
         OPTION_FIELD(model_regularization.apply_only_in_recovery), 0},
        {"simulation.model_regularization.retry_threshold", "1", OPTION_FIELD(model_regularization.retry_threshold), 1},
        {"simulation.model_regularization.max_escalations", "0", OPTION_FIELD(model_regularization.max_escalations), 0},
        {"simulation.model_regularization.escalation_factor", "1.5",
         OPTION_FIELD(model_regularization.escalation_factor), 1.5},
        {"simulation.model_regularization.mosfet_kp_max", "12", OPTION_FIELD(model_regularization.mosfet_kp_max), 12},
        {"simulation.model_regularization.mosfet_g_off_min", "0", OPTION_FIELD(model_regularization.mosfet_g_off_min),
         0},
        {"simulation.model_regularization.diode_g_on_max", "1k", OPTION_FIELD(model_regularization.diode_g_on_max),
         1e3},
        {"simulation.model_regularization.diode_g_off_min", "1p", OPTION_FIELD(model_regularization.diode_g_off_min),
         1e-12},
        {"simulation.model_regularization.igbt_g_on_max", "2k", OPTION_FIELD(model_regularization.igbt_g_on_max), 2e3},
        {"simulation.model_regularization.igbt_g_off_min", "2p", OPTION_FIELD(model_regularization.igbt_g_off_min),
         2e-12},
        {"simulation.model_regularization.switch_g_on_max", "1meg",
         OPTION_FIELD(model_regularization.switch_g_on_max), 1e6},
        {"simulation.model_regularization.switch_g_off_min", "3p",
         OPTION_FIELD(model_regularization.switch_g_off_min), 3e-12},
        {"simulation.model_regularization.vcswitch_g_on_max", "2Meg",
         OPTION_FIELD(model_regularization.vcswitch_g_on_max), 2e6},
        {"simulation.model_regularization.vcswitch_g_off_min", "4p",
         OPTION_FIELD(model_regularization.vcswitch_g_off_min), 4e-12},
    });
    // Only adaptive_timestep draws a warning, pointing to step_mode; every other key in the table
    // is current.
    EXPECT_EQ(parsed.warnings, Diagnostics{deprecated("simulation.adaptive_timestep", step_mode_replacement)});
    // Without step_mode the adaptive flag is written alone.
    EXPECT_FALSE(parsed.options.step_mode_explicit);
    // step_mode keeps the default of a fresh SimulationOptions, so adaptive_timestep false does
    // not turn into a fixed step mode.
    EXPECT_EQ(parsed.options.step_mode, SimulationOptions{}.step_mode);
}

// The control mapping fills the same fields as the flat control keys, and advanced keys override
// their simulation-level counterparts: formulation direct is overridden by the advanced Projected.
// Once simulation.advanced.fallback exists, simulation.fallback is not read, so its gmin_growth 3
// is dropped and the value stays 10, while gmin_max comes from the advanced 20m as 0.02.
TEST(SimulationSection, NestedControlKeysAndTheAdvancedOverlay) {
    const Parsed parsed = expect_rows({
        {"simulation.control.mode", "analog", OPTION_FIELD(control_mode), double(ControlUpdateMode::Continuous)},
        {"simulation.control.sample_time", "5u", OPTION_FIELD(control_sample_time), 5e-6},
        {"simulation.formulation", "direct", nullptr, 0},
        {"simulation.advanced.formulation", "Projected", OPTION_FIELD(formulation_mode),
         double(FormulationMode::ProjectedWrapper)},
        {"simulation.advanced.direct_formulation_fallback", "off", OPTION_FIELD(direct_formulation_fallback), 0},
        {"simulation.advanced.adaptive_timestep", "no", OPTION_FIELD(adaptive_timestep), 0},
        {"simulation.fallback.gmin_max", "1m", nullptr, 0},
        {"simulation.fallback.gmin_growth", "3", OPTION_FIELD(fallback_policy.gmin_growth), 10},
        {"simulation.advanced.fallback.gmin_max", "20m", OPTION_FIELD(fallback_policy.gmin_max), 0.02},
    });
    // The advanced spelling of the deprecated flag warns under its own path.
    EXPECT_EQ(parsed.warnings, Diagnostics{deprecated("simulation.advanced.adaptive_timestep", step_mode_replacement)});
}

// Expected results for one step_mode section: the option bounds and the timestep controller's
// initial step and bounds, which can differ from the option bounds when the controller clamps
// them.
struct StepModeCase {
    const char* name;
    std::string section;
    TransientStepMode mode;
    double dt_min;
    double dt_max;
    double controller_dt_initial;
    double controller_dt_min;
    double controller_dt_max;
};

// When step_mode is given without explicit bounds, the cases fit dt_min = dt/1000 and dt_max =
// 20*dt: dt 1u gives 1e-9 and 2e-5, and dt 2u gives 2e-9 and 4e-5. An explicit dt_min or dt_max is
// kept instead. dt_min is floored at 1e-12, so dt 1p gives 1e-12 rather than 1e-15 while dt_max
// still becomes 2e-11. The controller starts at dt, and its own bounds are floored at 1e-12 even
// when the option bounds, such as 10f and 100f, are kept below that.
TEST(SimulationSection, StepModeDefaults) {
    const std::vector<StepModeCase> cases{
        {"fixed derives both bounds", "  step_mode: fixed\n  dt: 1u\n", TransientStepMode::Fixed, 1e-9, 2e-5, 1e-6,
         1e-9, 2e-5},
        {"variable keeps a given dt_min", "  step_mode: variable\n  dt: 1u\n  dt_min: 10n\n",
         TransientStepMode::Variable, 1e-8, 2e-5, 1e-6, 1e-8, 2e-5},
        {"adaptive keeps a given dt_max", "  step_mode: Adaptive\n  dt: 1u\n  dt_max: 5u\n",
         TransientStepMode::Variable, 1e-9, 5e-6, 1e-6, 1e-9, 5e-6},
        {"dt_min never below 1e-12", "  step_mode: FIXED\n  dt: 1p\n", TransientStepMode::Fixed, 1e-12, 2e-11, 1e-12,
         1e-12, 2e-11},
        {"controller bounds not below 1e-12", "  step_mode: VARIABLE\n  dt: 1u\n  dt_min: 10f\n  dt_max: 100f\n",
         TransientStepMode::Variable, 1e-14, 1e-13, 1e-6, 1e-12, 1e-12},
        {"dt read after the mode in the document", "  step_mode: fixed\n  dt: 2u\n", TransientStepMode::Fixed, 2e-9,
         4e-5, 2e-6, 2e-9, 4e-5},
    };
    // Beyond the bounds, both modes set the profile checked below: TRBDF2 with stiffness switching
    // to BDF1, six step retries, Richardson LTE with depth 5 and fixed controller gains. Only
    // adaptive_timestep, BDF order control and the BDF max order depend on whether the mode is
    // variable.
    for (const StepModeCase& c : cases) {
        const Parsed parsed = parse(simulation_netlist(c.section));
        const SimulationOptions& o = parsed.options;
        const bool variable = c.mode == TransientStepMode::Variable;
        EXPECT_TRUE(parsed.errors.empty()) << c.name;
        EXPECT_TRUE(parsed.warnings.empty()) << c.name;
        EXPECT_EQ(o.step_mode, c.mode) << c.name;
        // Adaptive is read as Variable, as the third case expects, and every spelling of the mode
        // sets the explicit flag.
        EXPECT_TRUE(o.step_mode_explicit) << c.name;
        EXPECT_EQ(o.adaptive_timestep, variable) << c.name;
        EXPECT_DOUBLE_EQ(o.dt_min, c.dt_min) << c.name;
        EXPECT_DOUBLE_EQ(o.dt_max, c.dt_max) << c.name;
        EXPECT_DOUBLE_EQ(o.timestep_config.dt_initial, c.controller_dt_initial) << c.name;
        EXPECT_DOUBLE_EQ(o.timestep_config.dt_min, c.controller_dt_min) << c.name;
        EXPECT_DOUBLE_EQ(o.timestep_config.dt_max, c.controller_dt_max) << c.name;
        EXPECT_EQ(o.integrator, Integrator::TRBDF2) << c.name;
        EXPECT_TRUE(o.stiffness_config.enable && o.stiffness_config.switch_integrator) << c.name;
        EXPECT_EQ(o.stiffness_config.stiff_integrator, Integrator::BDF1) << c.name;
        EXPECT_EQ(o.max_step_retries, 6) << c.name;
        EXPECT_DOUBLE_EQ(o.timestep_config.error_tolerance, 1e-3) << c.name;
        EXPECT_DOUBLE_EQ(o.timestep_config.newton_feedback_gain, 0.4) << c.name;
        EXPECT_DOUBLE_EQ(o.timestep_config.max_shrink_rate, 0.25) << c.name;
        EXPECT_EQ(o.enable_bdf_order_control, variable) << c.name;
        // Fixed leaves the order limits at their defaults (1 to 5).
        EXPECT_EQ(o.bdf_config.max_order, variable ? 2 : 5) << c.name;
        EXPECT_EQ(o.lte_config.method, TimestepMethod::Richardson) << c.name;
        EXPECT_EQ(o.lte_config.history_depth, 5u) << c.name;
    }

    // A NaN dt still leaves dt_min and the controller's dt_min at the 1e-12 floor.
    const Parsed not_a_number = parse(simulation_netlist("  step_mode: fixed\n  dt: nan\n"));
    EXPECT_DOUBLE_EQ(not_a_number.options.dt_min, 1e-12);
    EXPECT_DOUBLE_EQ(not_a_number.options.timestep_config.dt_initial, 1e-18);
    EXPECT_DOUBLE_EQ(not_a_number.options.timestep_config.dt_min, 1e-12);
}

// Reuses one parser, circuit and options object across two parse_yaml calls, with the options
// already holding values. A variable step mode resets the estimator to Richardson with depth 5 and
// the BDF initial order to 1, whatever the options held, and raises max_step_retries from 2 to a
// floor of 6. The second call shows that fixed mode leaves an existing step-doubling estimator in
// place and keeps a retry count of 8 that is above the floor.
TEST(SimulationSection, StepModeDefaultsOverwriteAVariableRunsEstimatorSettings) {
    YamlParser parser;
    SimulationOptions options;
    Circuit circuit;
    options.lte_config = RichardsonLTEConfig::step_doubling();
    options.lte_config.history_depth = 12;
    options.bdf_config.initial_order = 2;
    options.max_step_retries = 2;
    parser.parse_yaml(simulation_netlist("  step_mode: variable\n"), circuit, options);
    EXPECT_TRUE(parser.errors().empty());
    EXPECT_EQ(options.lte_config.method, TimestepMethod::Richardson);
    EXPECT_EQ(options.lte_config.history_depth, 5u);
    EXPECT_EQ(options.bdf_config.initial_order, 1);
    EXPECT_EQ(options.max_step_retries, 6);  // raised to the floor

    options.max_step_retries = 8;
    options.lte_config = RichardsonLTEConfig::step_doubling();
    parser.parse_yaml(simulation_netlist("  step_mode: fixed\n"), circuit, options);
    EXPECT_EQ(options.max_step_retries, 8);
    EXPECT_EQ(options.lte_config.method, TimestepMethod::StepDoubling);
}

// Each case pairs a section with a predicate on the resulting options. An explicit retry count
// beats the step mode's floor, and a larger one written before the mode survives; an explicit
// integrator wins over the step mode's TRBDF2 even when written before it; step_mode decides
// adaptive_timestep whichever spelling of the flag is used. A thermal section that is present,
// even empty or null, turns coupling on with ambient 25 unless enabled: false says otherwise.
TEST(SimulationSection, LaterStepsOverwriteEarlierOnes) {
    expect_option_cases({
        {"explicit retries after the step mode", "  step_mode: fixed\n  max_step_retries: 3\n",
         [](const SimulationOptions& o) { return o.max_step_retries == 3; }},
        {"larger retries after the step mode", "  max_step_retries: 10\n  step_mode: fixed\n",
         [](const SimulationOptions& o) { return o.max_step_retries == 10; }},
        {"explicit integrator after the step mode", "  integrator: be\n  step_mode: fixed\n",
         [](const SimulationOptions& o) { return o.integrator == Integrator::BDF1; }},
        {"fixed mode beats adaptive_timestep", "  step_mode: fixed\n  adaptive_timestep: true\n",
         [](const SimulationOptions& o) { return !o.adaptive_timestep && o.step_mode == TransientStepMode::Fixed; }},
        {"variable mode beats advanced adaptive_timestep",
         "  step_mode: variable\n  advanced: {adaptive_timestep: false}\n",
         [](const SimulationOptions& o) { return o.adaptive_timestep; }},
        {"flat control mode beats the control mapping", "  control_mode: analog\n  control: {mode: discrete}\n",
         [](const SimulationOptions& o) { return o.control_mode == ControlUpdateMode::Continuous; }},
        {"flat sample time beats the control mapping",
         "  control: {mode: digital, sample_time: 1m}\n  control_sample_time: 2m\n",
         [](const SimulationOptions& o) {
             // The flat sample time overrides the mapping's 1m, while the mapping still supplies
             // the mode, with digital read as Discrete.
             return o.control_mode == ControlUpdateMode::Discrete && o.control_sample_time == 2e-3;
         }},
        {"advanced fallback hides the simulation one",
         "  advanced: {fallback: {gmin_max: 1e-2}}\n  fallback: {gmin_max: 1e-4, gmin_growth: 3}\n",
         [](const SimulationOptions& o) {
             // The advanced fallback replaces the simulation fallback wholesale, so the
             // gmin_growth of 3 is never read and the value stays 10.
             return o.fallback_policy.gmin_max == 1e-2 && o.fallback_policy.gmin_growth == 10.0;
         }},
        {"empty thermal mapping enables coupling", "  thermal: {}\n",
         [](const SimulationOptions& o) { return o.thermal.enable && o.thermal.ambient == 25.0; }},
        {"null thermal section enables coupling", "  thermal:\n",
         [](const SimulationOptions& o) { return o.thermal.enable; }},
        {"enabled false beats the section's presence", "  thermal: {enabled: false}\n",
         [](const SimulationOptions& o) { return !o.thermal.enable; }},
        {"null and list sections read as empty",
         "  newton: ~\n  solver: [1, 2]\n  advanced: []\n  model_regularization: ~\n  control: []\n",
         [](const SimulationOptions& o) {
             // A null or list where a mapping belongs leaves the fields untouched: 50 Newton
             // iterations, a one-entry solver order and a retry threshold of 2.
             return o.newton_options.max_iterations == 50 && o.linear_solver.order.size() == 1 &&
                    o.model_regularization.retry_threshold == 2;
         }},
    });
}

// Covers the word lists: native counts as ProjectedWrapper and DAE as Direct, and the thermal
// policy accepts loss_only, the spaced Loss With Scaling and the full
// loss_with_temperature_scaling.
TEST(SimulationSection, WordVocabularies) {
    struct WordCase {
        std::string section;
        std::function<double(const SimulationOptions&)> field;
        double expected;
    };
    // Discrete control is given a sample time, because without one the parser reports an error and
    // the empty-errors check below would fail.
    const std::vector<WordCase> cases{
        {"  control_mode: AUTO\n", OPTION_FIELD(control_mode), double(ControlUpdateMode::Auto)},
        {"  control_mode: Continuous\n", OPTION_FIELD(control_mode), double(ControlUpdateMode::Continuous)},
        {"  control_mode: discrete\n  control_sample_time: 1u\n", OPTION_FIELD(control_mode),
         double(ControlUpdateMode::Discrete)},
        {"  formulation: Projected-Wrapper\n", OPTION_FIELD(formulation_mode),
         double(FormulationMode::ProjectedWrapper)},
        {"  formulation: native\n", OPTION_FIELD(formulation_mode), double(FormulationMode::ProjectedWrapper)},
        {"  formulation: DAE\n", OPTION_FIELD(formulation_mode), double(FormulationMode::Direct)},
        {"  thermal: {policy: loss_only}\n", OPTION_FIELD(thermal.policy), double(ThermalCouplingPolicy::LossOnly)},
        {"  thermal: {policy: Loss With Scaling}\n", OPTION_FIELD(thermal.policy),
         double(ThermalCouplingPolicy::LossWithTemperatureScaling)},
        {"  thermal: {policy: loss_with_temperature_scaling}\n", OPTION_FIELD(thermal.policy),
         double(ThermalCouplingPolicy::LossWithTemperatureScaling)},
    };
    for (const WordCase& c : cases) {
        const Parsed parsed = parse(simulation_netlist(c.section));
        EXPECT_DOUBLE_EQ(c.field(parsed.options), c.expected) << c.section;
        // The error list is printed so that a failing case shows which diagnostic appeared.
        EXPECT_TRUE(parsed.errors.empty()) << c.section << ::testing::PrintToString(parsed.errors);
    }
}

// Type errors name the expected and the found kind, with sequence, null or scalar for the YAML
// node, and a non-numeric scalar, a !!timestamp date included, counts as scalar. Non-finite times,
// including the overflowing 1e999 and 1e400m, are rejected under the key where they are written.
// Step bounds are cross-checked after the step mode derives its bounds, with values printed: fixed
// with dt 1u derives dt_min 1e-9, so dt_max 100p fails, and a lone dt_min 10m fails against the
// default dt_max of 0.001.
TEST(SimulationSection, RunSettingDiagnostics) {
    // The controller bounds are checked the same way under the path as written, with the
    // power_electronics preset supplying a floor of 1e-10 and fixed mode with dt 1u a ceiling of
    // 2e-5. Shooting requires a finite, non-negative tolerance, so zero passes, and a finite,
    // positive relaxation. A non-boolean adaptive flag gives both the mismatch and the
    // deprecation, and an advanced fallback value is reported under simulation.fallback.
    expect_diagnostics({
        {"step mode outside the words", "  step_mode: 1\n",
         {"[TARVEX_YAML_E_STEP_MODE_INVALID] Invalid simulation.step_mode: 1 (expected 'fixed' or 'variable')"}},
        {"step mode as a list", "  step_mode: [fixed]\n", {mismatch("simulation.step_mode", "string", "sequence")}},
        {"null step mode", "  step_mode: ~\n", {mismatch("simulation.step_mode", "string", "null")}},
        {"time value as a list", "  dt: [1]\n", {mismatch("simulation.dt", "number", "sequence")}},
        {"time value not a number", "  tstop: abc\n", {mismatch("simulation.tstop", "number", "scalar")}},
        {"discrete control without a sample time", "  control: {mode: discrete}\n", {discrete_without_sample_time}},
        {"discrete control with a zero sample time", "  control_mode: discrete\n  control_sample_time: 0\n",
         {discrete_without_sample_time}},
        {"negative sample time", "  control_sample_time: -1\n",
         {invalid("simulation.control_sample_time must be finite and >= 0")}},
        {"infinite nested sample time", "  control: {mode: sampled, sample_time: inf}\n",
         {invalid("simulation.control.sample_time must be finite and >= 0"), discrete_without_sample_time}},
        {"control word outside the vocabulary", "  control_mode: pwm\n",
         {invalid("Invalid simulation.control_mode: 'pwm' (expected 'auto', 'continuous', or 'discrete')")}},
        {"nested control word", "  control: {mode: Fast}\n",
         {invalid("Invalid simulation.control.mode: 'Fast' (expected 'auto', 'continuous', or 'discrete')")}},
        {"advanced formulation word", "  advanced: {formulation: foo}\n",
         {invalid("Invalid simulation.advanced.formulation: 'foo' (expected 'projected_wrapper' or 'direct')")}},
        {"formulation as a list", "  formulation: [a]\n", {mismatch("simulation.formulation", "string", "sequence")}},
        {"adaptive flag not a boolean", "  adaptive_timestep: 1\n",
         {mismatch("simulation.adaptive_timestep", "boolean", "scalar")},
         {deprecated("simulation.adaptive_timestep", step_mode_replacement)}},
        {"adaptive flag beside a step mode", "  step_mode: variable\n  adaptive_timestep: false\n", {}},
        {"event switch not a boolean", "  enable_events: 1\n",
         {mismatch("simulation.enable_events", "boolean", "scalar")}},
        {"retries not an integer", "  max_step_retries: 2.5\n",
         {mismatch("simulation.max_step_retries", "integer", "scalar")}},
        // A time or a step the run could only refuse later, said where it is written.
        {"endless stop time", "  tstop: infinity\n", {invalid("simulation.tstop must be finite")}},
        {"stop time that overflows", "  tstop: 1e999\n", {invalid("simulation.tstop must be finite")}},
        {"step bound not a number", "  dt_max: nan\n", {invalid("simulation.dt_max must be finite")}},
        {"every time value not finite", "  tstart: -inf\n  dt: 1e400m\n  dt_min: nan\n",
         {invalid("simulation.tstart must be finite"), invalid("simulation.dt must be finite"),
          invalid("simulation.dt_min must be finite")}},
        {"stop time written as a date", "  tstop: !!timestamp 2001-12-14\n",
         {mismatch("simulation.tstop", "number", "scalar")}},
        {"swapped step bounds", "  dt_min: 10u\n  dt_max: 1u\n",
         {invalid("simulation.dt_min (1e-05) must be <= simulation.dt_max (1e-06)")}},
        {"smallest step above the default largest", "  dt_min: 10m\n",
         {invalid("simulation.dt_min (0.01) must be <= simulation.dt_max (0.001)")}},
        {"largest step below the one a step mode derives", "  step_mode: fixed\n  dt: 1u\n  dt_max: 100p\n",
         {invalid("simulation.dt_min (1e-09) must be <= simulation.dt_max (1e-10)")}},
        {"equal step bounds", "  dt_min: 1u\n  dt_max: 1u\n", {}},
        // The controller's own bounds, as the timestep section leaves them.
        {"swapped controller bounds", "  timestep: {dt_min: 1m, dt_max: 1n}\n",
         {invalid("simulation.timestep.dt_min (0.001) must be <= simulation.timestep.dt_max (1e-09)")}},
        {"controller floor above the ceiling a step mode derives", "  step_mode: fixed\n  dt: 1u\n"
                                                                   "  advanced: {timestep: {dt_min: 1m}}\n",
         {invalid("simulation.advanced.timestep.dt_min (0.001) must be <= simulation.advanced.timestep.dt_max "
                  "(2e-05)")}},
        {"controller ceiling below a preset's floor", "  timestep: {preset: power_electronics, dt_max: 1p}\n",
         {invalid("simulation.timestep.dt_min (1e-10) must be <= simulation.timestep.dt_max (1e-12)")}},
        {"controller bound that is no number", "  timestep: {dt_max: x}\n",
         {mismatch("timestep.dt_max", "number", "scalar")}},
        // Shooting settings with which the search could not end, as its start refuses them.
        {"endless shooting tolerance", "  shooting: {tolerance: inf}\n",
         {invalid("simulation.shooting.tolerance must be finite and >= 0")}},
        {"shooting tolerance not a number", "  shooting: {tolerance: nan}\n",
         {invalid("simulation.shooting.tolerance must be finite and >= 0")}},
        {"negative shooting tolerance", "  shooting: {tolerance: -1}\n",
         {invalid("simulation.shooting.tolerance must be finite and >= 0")}},
        {"shooting relaxation not a number", "  shooting: {relaxation: nan}\n",
         {invalid("simulation.shooting.relaxation must be finite and > 0")}},
        {"zero shooting relaxation", "  shooting: {relaxation: 0}\n",
         {invalid("simulation.shooting.relaxation must be finite and > 0")}},
        {"shooting tolerance of zero", "  shooting: {tolerance: 0, relaxation: 1.5}\n", {}},
        {"fallback number", "  fallback: {gmin_initial: x}\n",
         {mismatch("simulation.fallback.gmin_initial", "number", "scalar")}},
        {"advanced fallback number keeps the message path", "  advanced: {fallback: {gmin_max: [1]}}\n",
         {mismatch("simulation.fallback.gmin_max", "number", "sequence")}},
    });
}

// Thermal errors carry their own code, and an unreadable value gives a mismatch followed by a
// failed range check. Ambient must lie within [-1e300, 1e300], so -1e300 passes and 1e308 fails,
// and default_cth may be zero. Policy errors have no code prefix and print null for a null value.
// Regularization limits need > 0, floors >= 0, retry_threshold >= 1 and max_escalations >= 0, and
// NaN or infinity fails these checks.
TEST(SimulationSection, ThermalAndRegularizationRanges) {
    expect_diagnostics({
        {"zero thermal resistance", "  thermal: {default_rth: 0}\n",
         {thermal_range("simulation.thermal.default_rth must be finite and > 0")}},
        {"unreadable thermal resistance stores zero", "  thermal: {default_rth: abc}\n",
         {mismatch("simulation.thermal.default_rth", "number", "scalar"),
          thermal_range("simulation.thermal.default_rth must be finite and > 0")}},
        {"infinite ambient, negative capacitance", "  thermal: {ambient: -inf, default_cth: -1}\n",
         {thermal_range("simulation.thermal.ambient must be finite"),
          thermal_range("simulation.thermal.default_cth must be finite and >= 0")}},
        {"zero thermal capacitance", "  thermal: {default_cth: 0}\n", {}},
        // Every temperature the model starts from is added to and subtracted from others.
        {"ambient the thermal model cannot hold", "  thermal: {ambient: 1e308}\n",
         {thermal_range("simulation.thermal.ambient must be within [-1e300, 1e300], the temperatures the thermal "
                        "model holds")}},
        {"coldest ambient the thermal model holds", "  thermal: {ambient: -1e300}\n", {}},
        {"unknown thermal policy", "  thermal: {policy: scaled}\n", {"Invalid thermal policy: scaled"}},
        {"null thermal policy", "  thermal: {policy: ~}\n", {"Invalid thermal policy: null"}},
        {"zero limit where positive is required", "  model_regularization: {mosfet_kp_max: 0}\n",
         {invalid("simulation.model_regularization.mosfet_kp_max must be > 0")}},
        {"unreadable limit", "  model_regularization: {mosfet_kp_max: abc}\n",
         {mismatch("simulation.model_regularization.mosfet_kp_max", "number", "scalar"),
          invalid("simulation.model_regularization.mosfet_kp_max must be > 0")}},
        {"negative floor", "  model_regularization: {diode_g_off_min: -1}\n",
         {invalid("simulation.model_regularization.diode_g_off_min must be >= 0")}},
        {"not-a-number factor", "  model_regularization: {escalation_factor: nan}\n",
         {invalid("simulation.model_regularization.escalation_factor must be > 0")}},
        {"infinite floor", "  model_regularization: {vcswitch_g_off_min: inf}\n",
         {invalid("simulation.model_regularization.vcswitch_g_off_min must be >= 0")}},
        {"retry threshold below one", "  model_regularization: {retry_threshold: 0}\n",
         {invalid("simulation.model_regularization.retry_threshold must be >= 1")}},
        {"negative escalations", "  model_regularization: {max_escalations: -1}\n",
         {invalid("simulation.model_regularization.max_escalations must be >= 0")}},
        {"retry threshold not an integer", "  model_regularization: {retry_threshold: x}\n",
         {mismatch("simulation.model_regularization.retry_threshold", "integer", "scalar")}},
    });

    // Rejected limits and counts keep the values they had.
    const Parsed parsed = parse(simulation_netlist(
        "  model_regularization: {mosfet_kp_max: 0, diode_g_off_min: -1, retry_threshold: 0, max_escalations: -3}\n"));
    // A default-constructed ModelRegularizationOptions is the reference for all four rejected
    // fields, which were written as 0, -1, 0 and -3.
    const ModelRegularizationOptions defaults;
    EXPECT_EQ(parsed.options.model_regularization.mosfet_kp_max, defaults.mosfet_kp_max);
    EXPECT_EQ(parsed.options.model_regularization.diode_g_off_min, defaults.diode_g_off_min);
    EXPECT_EQ(parsed.options.model_regularization.retry_threshold, defaults.retry_threshold);
    EXPECT_EQ(parsed.options.model_regularization.max_escalations, defaults.max_escalations);
    // An out-of-range sample time is stored as read.
    EXPECT_EQ(parse(simulation_netlist("  control_sample_time: -1\n")).options.control_sample_time, -1.0);
}

// Twelve removed keys: backend and sundials at the simulation and advanced levels, and four
// backend keys in each fallback mapping. A list, a null, a string or a number is reported the same
// way. Strict mode turns each key into an error and lenient mode into a deprecation warning; keys
// in simulation.fallback are reported even though the advanced fallback keeps that mapping from
// being read.
TEST(SimulationSection, RemovedBackendKeys) {
    const std::string section =
        "  backend: [x]\n"
        "  sundials: {a: 1}\n"
        "  fallback: {enable_backend_escalation: 1, backend_escalation_threshold: 2, enable_native_reentry: 3,\n"
        "             sundials_recovery_window: 4}\n"
        "  advanced:\n"
        "    backend: ~\n"
        "    sundials: x\n"
        "    fallback: {sundials_recovery_window: 1, enable_native_reentry: 2, backend_escalation_threshold: 3,\n"
        "               enable_backend_escalation: 4}\n";
    // The diagnostics must appear in this order: top-level keys, then advanced ones, then
    // simulation.fallback, then advanced.fallback. The advanced.fallback keys are written in the
    // reverse order, so each fallback mapping is reported in a fixed key order, not in the order
    // of the document.
    const std::vector<std::string> paths{
        "simulation.backend",
        "simulation.sundials",
        "simulation.advanced.backend",
        "simulation.advanced.sundials",
        "simulation.fallback.enable_backend_escalation",
        "simulation.fallback.backend_escalation_threshold",
        "simulation.fallback.enable_native_reentry",
        "simulation.fallback.sundials_recovery_window",
        "simulation.advanced.fallback.enable_backend_escalation",
        "simulation.advanced.fallback.backend_escalation_threshold",
        "simulation.advanced.fallback.enable_native_reentry",
        "simulation.advanced.fallback.sundials_recovery_window",
    };
    Diagnostics strict_errors;
    Diagnostics lenient_warnings;
    // The first four paths are the backend and sundials keys, whose warning points to step_mode;
    // the eight fallback keys point to the fallback replacement.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        strict_errors.push_back(removed_backend(paths[i]));
        lenient_warnings.push_back(
            deprecated(paths[i], i < 4 ? step_mode_replacement : "simulation.fallback trace_retries/gmin_*"));
    }
    const Parsed strict = parse(simulation_netlist(section), true);
    EXPECT_EQ(strict.errors, strict_errors);
    EXPECT_TRUE(strict.warnings.empty());
    const Parsed lenient = parse(simulation_netlist(section), false);
    EXPECT_TRUE(lenient.errors.empty());
    EXPECT_EQ(lenient.warnings, lenient_warnings);
    // With only removed keys in the advanced fallback, gmin_max stays at the default of a fresh
    // FallbackPolicyOptions.
    EXPECT_EQ(lenient.options.fallback_policy.gmin_max, FallbackPolicyOptions{}.gmin_max);
}

// Every mapping the parser reads gets an unknown key x. Strict mode reports each one at its full
// path, in the order listed, and lenient mode reports no errors. The hb section is reported under
// the long name simulation.harmonic_balance.
TEST(SimulationSection, UnknownKeysOfEverySectionAreReportedWhereTheyAre) {
    const std::string section =
        "  x: 1\n"
        "  advanced: {x: 1}\n"
        "  control: {x: 1}\n"
        "  thermal: {x: 1}\n"
        "  fallback: {x: 1}\n"
        "  model_regularization: {x: 1}\n"
        "  newton: {x: 1}\n"
        "  timestep: {x: 1}\n"
        "  lte: {x: 1}\n"
        "  bdf: {x: 1}\n"
        "  solver:\n"
        "    x: 1\n"
        "    linear: {x: 1}\n"
        "    iterative: {x: 1}\n"
        "    nonlinear: {x: 1, anderson: {x: 1}, broyden: {x: 1}, newton_krylov: {x: 1}, trust_region: {x: 1}}\n"
        "  shooting: {x: 1}\n"
        "  hb: {x: 1}\n";
    Diagnostics expected;
    for (const char* path :
         {"simulation", "simulation.advanced", "simulation.control", "simulation.thermal", "simulation.fallback",
          "simulation.model_regularization", "simulation.newton", "simulation.timestep", "simulation.lte",
          "simulation.bdf", "simulation.solver", "simulation.solver.linear", "simulation.solver.iterative",
          "simulation.solver.nonlinear", "simulation.solver.nonlinear.anderson", "simulation.solver.nonlinear.broyden",
          "simulation.solver.nonlinear.newton_krylov", "simulation.solver.nonlinear.trust_region",
          "simulation.shooting", "simulation.harmonic_balance"}) {
        expected.push_back("[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at '" + std::string(path) + ".x'");
    }
    EXPECT_EQ(parse(simulation_netlist(section), true).errors, expected);
    // Only the errors of the lenient parse are checked.
    EXPECT_TRUE(parse(simulation_netlist(section), false).errors.empty());

    // The fallback section is reported at its own place, whichever place is read.
    expect_diagnostics({
        {"advanced fallback", "  advanced: {fallback: {foo: 1}}\n  fallback: {bar: 1}\n",
         {"[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'simulation.advanced.fallback.foo'"}},
        {"simulation fallback beside an advanced section", "  advanced: {newton: {}}\n  fallback: {foo: 1}\n",
         {"[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'simulation.fallback.foo'"}},
        {"every allowed key of both mappings",
         "  advanced: {adaptive_timestep: true, integrator: tr, integration: tr, newton: {}, timestep: {}, lte: {},\n"
         "             bdf: {}, solver: {}, fallback: {}, formulation: direct, direct_formulation_fallback: true}\n"
         "  step_mode: fixed\n",
         {}},
    });
}

// Each row gives a section text, the path reported, the expected kind and the kind found. A scalar
// where a mapping belongs is a mismatch, and gmin_retry_threshold 2.0 fails as an integer even
// though 0x4 is accepted. A value in the advanced fallback is reported under simulation.fallback.
TEST(SimulationSection, MalformedShapesAreTypeMismatches) {
    expect_mismatches({
        {" 5\n", "simulation", "map", "scalar"},
        {"  advanced: 1\n", "simulation.advanced", "map", "scalar"},
        {"  control: x\n", "simulation.control", "map", "scalar"},
        {"  fallback: x\n", "simulation.fallback", "map", "scalar"},
        {"  thermal: hot\n", "simulation.thermal", "map", "scalar"},
        {"  model_regularization: on\n", "simulation.model_regularization", "map", "scalar"},
        {"  thermal: {policy: [a]}\n", "simulation.thermal.policy", "string", "sequence"},
        {"  fallback: {trace_retries: ~}\n", "simulation.fallback.trace_retries", "boolean", "null"},
        {"  fallback: {enable_transient_gmin: 1}\n", "simulation.fallback.enable_transient_gmin", "boolean",
         "scalar"},
        {"  advanced: {fallback: {gmin_retry_threshold: 2.0}}\n", "simulation.fallback.gmin_retry_threshold",
         "integer", "scalar"},
    });

    // The section goes on after a value it cannot read, and the value keeps its default.
    const Parsed parsed = parse(simulation_netlist("  dt: abc\n  fallback: {trace_retries: maybe}\n  tstop: 2m\n"));
    // maybe is not among the boolean words, unlike yes, off and No, and the tstop written after
    // both failures still reads 2m as 2e-3.
    EXPECT_EQ(parsed.errors, (Diagnostics{mismatch("simulation.dt", "number", "scalar"),
                                          mismatch("simulation.fallback.trace_retries", "boolean", "scalar")}));
    EXPECT_EQ(parsed.options.fallback_policy.trace_retries, SimulationOptions().fallback_policy.trace_retries);
    EXPECT_EQ(parsed.options.tstop, 2e-3);
}

// The mutation smoke test starts from this netlist, so it has to reach every step.
TEST(SimulationSection, RichFixtureReadsEveryGroup) {
    // A strict parse of the fixture gives exactly three removed-backend errors.
    // fallback.enable_native_reentry is reported even though the advanced fallback keeps
    // simulation.fallback from being read.
    const Parsed parsed = parse(rich_simulation_netlist);
    EXPECT_EQ(parsed.errors, (Diagnostics{removed_backend("simulation.backend"),
                                          removed_backend("simulation.advanced.sundials"),
                                          removed_backend("simulation.fallback.enable_native_reentry")}));
    const SimulationOptions& o = parsed.options;
    EXPECT_EQ(o.step_mode, TransientStepMode::Variable);
    EXPECT_TRUE(o.adaptive_timestep);
    EXPECT_EQ(o.control_mode, ControlUpdateMode::Discrete);
    EXPECT_EQ(o.thermal.policy, ThermalCouplingPolicy::LossWithTemperatureScaling);
    // gmin_retry_threshold 3 comes from the advanced fallback, and the 1n gmin_initial in
    // simulation.fallback is not applied, so the default remains.
    EXPECT_EQ(o.fallback_policy.gmin_retry_threshold, 3);
    EXPECT_EQ(o.fallback_policy.gmin_initial, FallbackPolicyOptions{}.gmin_initial);
    // A diode_g_off_min of 0 passes the >= 0 check and is stored.
    EXPECT_EQ(o.model_regularization.diode_g_off_min, 0.0);
    EXPECT_EQ(o.integrator, Integrator::TRBDF2);
    // trust_radius ends at 2, from solver.nonlinear.trust_region, not the newton mapping's 5.
    EXPECT_EQ(o.newton_options.trust_radius, 2.0);
    EXPECT_EQ(o.linear_solver.iterative_config.preconditioner, IterativeSolverConfig::PreconditionerKind::Jacobi);
    // Neither section sets an enable key; both analyses are on because their sections are present.
    EXPECT_TRUE(o.enable_periodic_shooting && o.enable_harmonic_balance);
    EXPECT_EQ(o.harmonic_balance.num_samples, 16);
    // The simulation errors do not stop the three components from loading.
    EXPECT_EQ(parsed.circuit.num_devices(), 3u);
}
