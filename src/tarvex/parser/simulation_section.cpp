/*
 * Reads a netlist's `simulation` mapping into SimulationOptions, reporting each bad value through
 * YamlParser as it is met. parse_simulation_section calls its readers in a fixed order: key
 * checks, the time window, the step mode and its defaults, control, formulation, the run switches,
 * the removed keys, thermal, fallback and regularization, and then the integrator and solver
 * settings, which are read after the step-mode defaults are written. Many keys may be written
 * either directly under simulation or under simulation.advanced; SimulationSection::overlay
 * returns whichever is used, and overlay_path names it. KeyRow tables pair keys with option fields
 * for read_key_rows. A last check of the finished options runs only when the section itself
 * reported nothing.
 */
#include "tarvex/parser/simulation_section.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "tarvex/parser/diagnostic_codes.hpp"
#include "tarvex/parser/parse_session.hpp"
#include "tarvex/simulation/option_checks.hpp"

namespace tarvex::v1::parser {

namespace {

// Keys allowed directly under simulation; in strict mode, check_section_keys turns them into the
// set of known fields.
constexpr auto simulation_keys = std::to_array<std::string_view>({
    "tstart", "tstop", "dt", "dt_min", "dt_max", "step_mode", "adaptive_timestep", "enable_events",
    "enable_losses", "integrator", "integration", "newton", "timestep", "lte", "bdf", "solver", "shooting",
    "harmonic_balance", "hb", "thermal", "max_step_retries", "fallback", "model_regularization", "formulation",
    "direct_formulation_fallback", "control", "control_mode", "control_sample_time", "backend", "sundials",
    "advanced",
});
// The keys also accepted under simulation.advanced, a subset of simulation_keys.
constexpr auto advanced_keys = std::to_array<std::string_view>({
    "adaptive_timestep", "integrator", "integration", "newton", "timestep", "lte", "bdf", "solver", "fallback",
    "formulation", "direct_formulation_fallback", "backend", "sundials",
});
constexpr auto control_keys = std::to_array<std::string_view>({"mode", "sample_time"});
constexpr auto thermal_keys =
    std::to_array<std::string_view>({"enabled", "ambient", "policy", "default_rth", "default_cth"});
constexpr auto fallback_keys = std::to_array<std::string_view>({
    "trace_retries", "enable_transient_gmin", "gmin_retry_threshold", "gmin_initial", "gmin_max", "gmin_growth",
    "enable_backend_escalation", "backend_escalation_threshold", "enable_native_reentry",
    "sundials_recovery_window",
});
constexpr auto regularization_keys = std::to_array<std::string_view>({
    "enable_auto", "apply_only_in_recovery", "retry_threshold", "max_escalations", "escalation_factor",
    "mosfet_kp_max", "mosfet_g_off_min", "diode_g_on_max", "diode_g_off_min", "igbt_g_on_max", "igbt_g_off_min",
    "switch_g_on_max", "switch_g_off_min", "vcswitch_g_on_max", "vcswitch_g_off_min",
});

// Allowed in a fallback section but never read: they steered the removed backends.
constexpr auto removed_fallback_keys = std::to_array<const char*>({
    "enable_backend_escalation",
    "backend_escalation_threshold",
    "enable_native_reentry",
    "sundials_recovery_window",
});

// The replacement text shown by the deprecation warnings for adaptive_timestep, backend and
// sundials.
const std::string step_mode_replacement = "simulation.step_mode: fixed|variable";

// The rows' field is read with std::get as a double member pointer in check_time_window, so every
// row of this table must hold a double field.
constexpr auto time_window_rows = std::to_array<KeyRow<SimulationOptions>>({
    {"tstart", &SimulationOptions::tstart},
    {"tstop", &SimulationOptions::tstop},
    {"dt", &SimulationOptions::dt},
    {"dt_min", &SimulationOptions::dt_min},
    {"dt_max", &SimulationOptions::dt_max},
});

// Read after read_step_mode, so a written max_step_retries is applied over the floor of 6 that the
// step-mode defaults set.
constexpr auto run_switch_rows = std::to_array<KeyRow<SimulationOptions>>({
    {"enable_events", &SimulationOptions::enable_events},
    {"enable_losses", &SimulationOptions::enable_losses},
    {"max_step_retries", &SimulationOptions::max_step_retries},
});

// The key `enabled` feeds the member enable; read_thermal sets enable to true first, so a thermal
// mapping without `enabled` turns thermal coupling on.
constexpr auto thermal_rows = std::to_array<KeyRow<ThermalCouplingOptions>>({
    {"enabled", &ThermalCouplingOptions::enable},
    {"ambient", &ThermalCouplingOptions::ambient},
    {"default_rth", &ThermalCouplingOptions::default_rth},
    {"default_cth", &ThermalCouplingOptions::default_cth},
});

constexpr auto fallback_rows = std::to_array<KeyRow<FallbackPolicyOptions>>({
    {"trace_retries", &FallbackPolicyOptions::trace_retries},
    {"enable_transient_gmin", &FallbackPolicyOptions::enable_transient_gmin},
    {"gmin_retry_threshold", &FallbackPolicyOptions::gmin_retry_threshold},
    {"gmin_initial", &FallbackPolicyOptions::gmin_initial},
    {"gmin_max", &FallbackPolicyOptions::gmin_max},
    {"gmin_growth", &FallbackPolicyOptions::gmin_growth},
});

constexpr auto regularization_switch_rows = std::to_array<KeyRow<ModelRegularizationOptions>>({
    {"enable_auto", &ModelRegularizationOptions::enable_auto},
    {"apply_only_in_recovery", &ModelRegularizationOptions::apply_only_in_recovery},
});

// One positive limit of model_regularization: its key, the member it sets, and whether 0 is also
// accepted.
struct RegularizationLimit {
    const char* key;
    double ModelRegularizationOptions::* field;
    bool zero_allowed;
};

// A conductance floor of zero is a legitimate ideal open state; every other limit scales
// or bounds a conductance and must stay positive.
constexpr auto regularization_limits = std::to_array<RegularizationLimit>({
    {"escalation_factor", &ModelRegularizationOptions::escalation_factor, false},
    {"mosfet_kp_max", &ModelRegularizationOptions::mosfet_kp_max, false},
    {"mosfet_g_off_min", &ModelRegularizationOptions::mosfet_g_off_min, true},
    {"diode_g_on_max", &ModelRegularizationOptions::diode_g_on_max, false},
    {"diode_g_off_min", &ModelRegularizationOptions::diode_g_off_min, true},
    {"igbt_g_on_max", &ModelRegularizationOptions::igbt_g_on_max, false},
    {"igbt_g_off_min", &ModelRegularizationOptions::igbt_g_off_min, true},
    {"switch_g_on_max", &ModelRegularizationOptions::switch_g_on_max, false},
    {"switch_g_off_min", &ModelRegularizationOptions::switch_g_off_min, true},
    {"vcswitch_g_on_max", &ModelRegularizationOptions::vcswitch_g_on_max, false},
    {"vcswitch_g_off_min", &ModelRegularizationOptions::vcswitch_g_off_min, true},
});

// For example, formulation taken from the advanced mapping is named
// "simulation.advanced.formulation".
std::string overlay_path(const OverlayValue& value, const std::string& key) {
    return (value.from_advanced ? "simulation.advanced." : "simulation.") + key;
}

// False when some error already names simulation.step_mode with the type-mismatch code, so that
// read_step_mode does not report the same value twice.
bool step_mode_mismatch_unreported(const std::vector<std::string>& errors) {
    for (const std::string& error : errors) {
        if (error.find("simulation.step_mode") != std::string::npos &&
            error.find(diagnostic_code::type_mismatch) != std::string::npos) {
            return false;
        }
    }
    return true;
}

struct TimeBoundsGiven {
    bool dt_min = false;
    bool dt_max = false;
};

// fmax, because a NaN step must not make the floors NaN as well.
void apply_step_mode_defaults(SimulationOptions& options, TransientStepMode mode, TimeBoundsGiven given) {
    // Worked example with dt = 1e-6 and neither bound written: dt_min = max(1e-9, 1e-12) = 1e-9
    // and dt_max = max(2e-5, 1e-6) = 2e-5, and the timestep config starts at 1e-6 within [1e-9,
    // 2e-5]. With dt = 0, dt_min is 1e-12, dt_max is 0, and the timestep config clamps to
    // dt_initial 1e-18 and dt_max 1e-12.
    options.set_step_mode(mode);
    options.integrator = Integrator::TRBDF2;
    options.stiffness_config.enable = true;
    options.stiffness_config.switch_integrator = true;
    options.stiffness_config.stiff_integrator = Integrator::BDF1;
    // Raises the retry count to at least 6 and keeps any higher value already set.
    options.max_step_retries = std::max(options.max_step_retries, 6);
    if (!given.dt_min) {
        options.dt_min = std::fmax(options.dt * 0.001, 1e-12);
    }
    if (!given.dt_max) {
        options.dt_max = std::fmax(options.dt * 20.0, options.dt);
    }
    AdvancedTimestepConfig& timestep = options.timestep_config;
    // The timestep config is reset to the preset before the bounds are copied in, so any earlier
    // timestep fields are replaced.
    timestep = AdvancedTimestepConfig::for_power_electronics();
    timestep.dt_initial = std::fmax(options.dt, 1e-18);
    timestep.dt_min = std::fmax(options.dt_min, 1e-12);
    timestep.dt_max = std::fmax(options.dt_max, timestep.dt_min);
    // Variable mode also sets BDF orders 1 to 2 and the default LTE config; fixed mode only turns
    // order control off.
    if (mode == TransientStepMode::Variable) {
        options.bdf_config.min_order = 1;
        options.bdf_config.max_order = 2;
        options.bdf_config.initial_order = 1;
        options.lte_config = RichardsonLTEConfig::defaults();
        options.enable_bdf_order_control = true;
    } else {
        options.enable_bdf_order_control = false;
    }
}

// A time or step that is not finite no analysis can use; said where it is written rather
// than when a run refuses it.
void check_time_window(YamlParser& parser, const YAML::Node& simulation, const SimulationOptions& options) {
    // Only keys actually written are checked, so defaults are never reported here.
    for (const KeyRow<SimulationOptions>& row : time_window_rows) {
        if (child(simulation, row.key).IsDefined() &&
            !std::isfinite(options.*std::get<double SimulationOptions::*>(row.field))) {
            parser.push_error(diagnostic_code::param_invalid, std::string("simulation.") + row.key + " must be finite");
        }
    }
}

// Written bounds that leave no step between them; bounds a step mode derives from dt alone
// are the run's to judge.
void check_step_bounds(YamlParser& parser, const SimulationOptions& options, TimeBoundsGiven given) {
    // The bounds compared include derived ones. For example, a written dt_min of 1e-3 with
    // step_mode fixed and dt 1e-6 gives a derived dt_max of 2e-5, which is smaller, and is
    // reported.
    if (given.dt_min || given.dt_max) {
        check_ordered_step_bounds(parser, "simulation.", options.dt_min, options.dt_max);
    }
}

void read_step_mode(SimulationSection& section, TimeBoundsGiven given) {
    const YAML::Node value = child(section.simulation, "step_mode");
    if (!value.IsDefined()) {
        return;
    }
    const std::optional<std::string> text = read_optional_string(value, "simulation.step_mode", section.parser);
    // When no text comes back, the invalid-step-mode error is added only if no type mismatch for
    // this key is already listed.
    if (!text) {
        if (step_mode_mismatch_unreported(section.parser.errors())) {
            section.parser.push_error(diagnostic_code::step_mode_invalid,
                                      "Invalid simulation.step_mode (expected 'fixed' or 'variable')");
        }
        return;
    }
    const std::string word = compact_token(*text);
    if (word == "fixed") {
        apply_step_mode_defaults(section.options, TransientStepMode::Fixed, given);
    } else if (word == "variable" || word == "adaptive") {
        apply_step_mode_defaults(section.options, TransientStepMode::Variable, given);
    } else {
        section.parser.push_error(diagnostic_code::step_mode_invalid,
                                  "Invalid simulation.step_mode: " + *text + " (expected 'fixed' or 'variable')");
    }
}

// The flat key wins over the same key of the `control` mapping.
std::pair<YAML::Node, std::string> control_value(const SimulationSection& section, const std::string& flat_key,
                                                 const std::string& nested_key) {
    // For example, control_mode: discrete together with control: {mode: auto} gives discrete,
    // reported under the path simulation.control_mode.
    const YAML::Node flat = child(section.simulation, flat_key);
    if (flat.IsDefined()) {
        return {flat, "simulation." + flat_key};
    }
    return {child(child(section.simulation, "control"), nested_key), "simulation.control." + nested_key};
}

void read_control(SimulationSection& section) {
    YamlParser& parser = section.parser;
    SimulationOptions& options = section.options;
    // This call also reports a scalar `control` as a type mismatch before either key is read.
    check_section_keys(parser, child(section.simulation, "control"), control_keys, "simulation.control");

    const auto [mode_node, mode_path] = control_value(section, "control_mode", "mode");
    if (mode_node.IsDefined()) {
        if (const std::optional<std::string> text = read_optional_string(mode_node, mode_path, parser)) {
            const std::string word = compact_token(*text);
            if (word == "auto") {
                options.control_mode = ControlUpdateMode::Auto;
            } else if (word == "continuous" || word == "analog") {
                options.control_mode = ControlUpdateMode::Continuous;
            } else if (word == "discrete" || word == "sampled" || word == "digital") {
                options.control_mode = ControlUpdateMode::Discrete;
            } else {
                parser.push_error(diagnostic_code::param_invalid,
                                  "Invalid " + mode_path + ": '" + *text +
                                      "' (expected 'auto', 'continuous', or 'discrete')");
            }
        }
    }

    const auto [sample_node, sample_path] = control_value(section, "control_sample_time", "sample_time");
    if (sample_node.IsDefined()) {
        // The value read is stored before it is checked, so a rejected value stays in the options.
        options.control_sample_time = read_number(sample_node, sample_path, parser);
        if (!std::isfinite(options.control_sample_time) || options.control_sample_time < 0.0) {
            parser.push_error(diagnostic_code::param_invalid, sample_path + " must be finite and >= 0");
        }
    }

    // Judged on the final mode and sample time, whichever key set them: discrete with a sample
    // time of 0 is reported.
    if (options.control_mode == ControlUpdateMode::Discrete &&
        !(std::isfinite(options.control_sample_time) && options.control_sample_time > 0.0)) {
        parser.push_error(diagnostic_code::param_invalid,
                          "simulation.control_sample_time must be > 0 when simulation.control_mode is 'discrete'");
    }
}

void read_formulation(SimulationSection& section) {
    YamlParser& parser = section.parser;
    const OverlayValue formulation = section.overlay("formulation");
    if (formulation.node.IsDefined()) {
        const std::string path = overlay_path(formulation, "formulation");
        if (const std::optional<std::string> text = read_optional_string(formulation.node, path, parser)) {
            const std::string word = compact_token(*text);
            if (word == "projectedwrapper" || word == "projected" || word == "native") {
                section.options.formulation_mode = FormulationMode::ProjectedWrapper;
            } else if (word == "direct" || word == "directdae" || word == "dae") {
                section.options.formulation_mode = FormulationMode::Direct;
            } else {
                parser.push_error(diagnostic_code::param_invalid,
                                  "Invalid " + path + ": '" + *text + "' (expected 'projected_wrapper' or 'direct')");
            }
        }
    }
    const OverlayValue fallback = section.overlay("direct_formulation_fallback");
    if (fallback.node.IsDefined()) {
        const std::string path = overlay_path(fallback, "direct_formulation_fallback");
        if (const std::optional<bool> value = read_optional_bool(fallback.node, path, parser)) {
            section.options.direct_formulation_fallback = *value;
        }
    }
}

// Writes the flag alone: an explicit step mode is restored from step_mode after the
// solver settings are read.
void read_adaptive_timestep(SimulationSection& section) {
    const OverlayValue adaptive = section.overlay("adaptive_timestep");
    if (!adaptive.node.IsDefined()) {
        return;
    }
    const std::string path = overlay_path(adaptive, "adaptive_timestep");
    // With step_mode written there is no warning, and the flag is later overwritten from step_mode
    // by parse_simulation_section.
    if (!child(section.simulation, "step_mode").IsDefined()) {
        section.parser.warn_deprecated_field(path, step_mode_replacement);
    }
    if (const std::optional<bool> value = read_optional_bool(adaptive.node, path, section.parser)) {
        section.options.adaptive_timestep = *value;
    }
}

void report_removed_key(SimulationSection& section, const YAML::Node& parent, const std::string& parent_path,
                        const std::string& key, const std::string& replacement) {
    if (!child(parent, key).IsDefined()) {
        return;
    }
    const std::string path = parent_path + "." + key;
    // Strict parsing makes a removed key an error; otherwise it is only a deprecation warning.
    if (section.strict()) {
        section.parser.error_legacy_backend_key(path);
    } else {
        section.parser.warn_deprecated_field(path, replacement);
    }
}

void report_removed_backend_keys(SimulationSection& section) {
    // Both levels are checked, so a key written under simulation and under advanced is reported
    // twice.
    for (const auto& [parent, path] : {std::pair{section.simulation, "simulation"},
                                       std::pair{section.advanced, "simulation.advanced"}}) {
        report_removed_key(section, parent, path, "backend", step_mode_replacement);
        report_removed_key(section, parent, path, "sundials", step_mode_replacement);
    }
    for (const auto& [parent, path] : {std::pair{section.simulation, "simulation"},
                                       std::pair{section.advanced, "simulation.advanced"}}) {
        const YAML::Node fallback = child(parent, "fallback");
        // These keys also appear in fallback_keys, so the strict unknown-key check lets them
        // through and only this report names them.
        for (const char* key : removed_fallback_keys) {
            report_removed_key(section, fallback, std::string(path) + ".fallback", key,
                               "simulation.fallback trace_retries/gmin_*");
        }
    }
}

void read_thermal(SimulationSection& section) {
    const YAML::Node thermal = child(section.simulation, "thermal");
    if (!thermal.IsDefined()) {
        return;
    }
    YamlParser& parser = section.parser;
    ThermalCouplingOptions& options = section.options.thermal;
    check_section_keys(parser, thermal, thermal_keys, "simulation.thermal");
    // Set before the rows are read, so only an explicit enabled: false turns coupling off.
    options.enable = true;
    read_key_rows<ThermalCouplingOptions>(parser, thermal, "simulation.thermal.", thermal_rows, options);
    if (!std::isfinite(options.ambient)) {
        parser.push_error(diagnostic_code::thermal_range_invalid, "simulation.thermal.ambient must be finite");
    } else if (!holds_thermal_temperature(options.ambient)) {
        parser.push_error(diagnostic_code::thermal_range_invalid,
                          std::string("simulation.thermal.ambient ") + thermal_temperature_rule);
    }
    // A thermal resistance must be strictly positive; a capacitance of 0 is accepted.
    if (!std::isfinite(options.default_rth) || options.default_rth <= 0.0) {
        parser.push_error(diagnostic_code::thermal_range_invalid,
                          "simulation.thermal.default_rth must be finite and > 0");
    }
    if (!std::isfinite(options.default_cth) || options.default_cth < 0.0) {
        parser.push_error(diagnostic_code::thermal_range_invalid,
                          "simulation.thermal.default_cth must be finite and >= 0");
    }
    const YAML::Node policy = child(thermal, "policy");
    if (policy.IsDefined()) {
        // An unknown policy gets an uncoded error and leaves the policy as it was.
        if (const std::optional<std::string> text = read_text(policy, "simulation.thermal.policy", parser)) {
            const std::string word = compact_token(*text);
            if (word == "lossonly") {
                options.policy = ThermalCouplingPolicy::LossOnly;
            } else if (word == "losswithtemperaturescaling" || word == "losswithscaling") {
                options.policy = ThermalCouplingPolicy::LossWithTemperatureScaling;
            } else {
                parser.push_uncoded_error("Invalid thermal policy: " + *text);
            }
        }
    }
}

void read_fallback(SimulationSection& section) {
    const OverlayValue fallback = section.overlay("fallback");
    if (!fallback.node.IsDefined()) {
        return;
    }
    // The unknown-key check names the level actually used, but the rows are always read under the
    // prefix "simulation.fallback.".
    check_section_keys(section.parser, fallback.node, fallback_keys, overlay_path(fallback, "fallback"));
    read_key_rows<FallbackPolicyOptions>(section.parser, fallback.node, "simulation.fallback.", fallback_rows,
                                         section.options.fallback_policy);
}

void read_regularization_limit(YamlParser& parser, const YAML::Node& regularization, const RegularizationLimit& limit,
                               ModelRegularizationOptions& options) {
    const YAML::Node value = child(regularization, limit.key);
    if (!value.IsDefined()) {
        return;
    }
    const std::string path = std::string("simulation.model_regularization.") + limit.key;
    const double read = read_number(value, path, parser);
    // NaN, negative values and, where not allowed, 0 are reported and leave the field unchanged;
    // for example, diode_g_off_min: 0 is kept and diode_g_on_max: 0 is rejected.
    if (std::isfinite(read) && (read > 0.0 || (limit.zero_allowed && read == 0.0))) {
        options.*limit.field = read;
    } else {
        parser.push_error(diagnostic_code::param_invalid,
                          path + (limit.zero_allowed ? " must be >= 0" : " must be > 0"));
    }
}

// A count below its minimum is reported and leaves the field as it was.
void read_regularization_count(YamlParser& parser, const YAML::Node& regularization, const std::string& key,
                               int minimum, int& field) {
    const std::string path = "simulation.model_regularization." + key;
    if (const std::optional<int> value = read_optional_int(child(regularization, key), path, parser)) {
        // For example, retry_threshold: 0 is reported as "must be >= 1", while max_escalations: 0
        // is accepted.
        if (*value >= minimum) {
            field = *value;
        } else {
            parser.push_error(diagnostic_code::param_invalid, path + " must be >= " + std::to_string(minimum));
        }
    }
}

void read_model_regularization(SimulationSection& section) {
    const YAML::Node regularization = child(section.simulation, "model_regularization");
    if (!regularization.IsDefined()) {
        return;
    }
    YamlParser& parser = section.parser;
    ModelRegularizationOptions& options = section.options.model_regularization;
    check_section_keys(parser, regularization, regularization_keys, "simulation.model_regularization");
    read_key_rows<ModelRegularizationOptions>(parser, regularization, "simulation.model_regularization.",
                                              regularization_switch_rows, options);

    read_regularization_count(parser, regularization, "retry_threshold", 1, options.retry_threshold);
    read_regularization_count(parser, regularization, "max_escalations", 0, options.max_escalations);
    // Each limit is read and judged on its own, so one bad limit does not stop the others.
    for (const RegularizationLimit& limit : regularization_limits) {
        read_regularization_limit(parser, regularization, limit, options);
    }
}

// Where the netlist writes the fields the run's checks name, longest prefix first.
constexpr std::pair<std::string_view, std::string_view> netlist_places[] = {
    {"linear_solver.iterative_config.", "simulation.solver.iterative."},
    {"linear_solver.", "simulation.solver."},
    {"newton_options.", "simulation.newton."},
    {"timestep_config.", "simulation.timestep."},
    {"lte_config.", "simulation.lte."},
    {"bdf_config.", "simulation.bdf."},
    {"fallback_policy.", "simulation.fallback."},
    {"model_regularization.", "simulation.model_regularization."},
};

// The fields of the options named in a text as the netlist names them
// ("newton_options.max_iterations" as "simulation.newton.max_iterations").
std::string netlist_places_in(std::string text) {
    // Order matters: if linear_solver. came first, "linear_solver.iterative_config.tol" would
    // become "simulation.solver.iterative_config.tol" and never match the longer prefix.
    for (const auto& [field, place] : netlist_places) {
        std::size_t at = 0;
        while ((at = text.find(field, at)) != std::string::npos) {
            // Only a field at the start of the text or after a space is replaced, so
            // "x.newton_options." is left as it is.
            if (at == 0 || text[at - 1] == ' ') {
                text.replace(at, field.size(), place);
                // Skips past the inserted place, so it is not scanned again.
                at += place.size();
            } else {
                at += field.size();
            }
        }
    }
    return text;
}

// The rules every run applies to its options when it starts, said where the values are
// written (a negative retry count, BDF orders out of order); a field of the section itself
// (max_step_retries) is named under "simulation.".
void report_unusable_options(YamlParser& parser, const SimulationOptions& options) {
    if (const std::optional<InvalidOption> invalid = find_invalid_transient_option(options)) {
        std::string field = netlist_places_in(invalid->field);
        // An unchanged field matched no prefix, so it belongs to SimulationOptions itself; for
        // example, "max_step_retries" becomes "simulation.max_step_retries".
        if (field == invalid->field) {
            field = "simulation." + field;
        }
        // Only the single invalid option that find_invalid_transient_option returns is reported.
        parser.push_error(diagnostic_code::param_invalid, field + " " + netlist_places_in(invalid->rule));
    }
}

}  // namespace

void check_ordered_step_bounds(YamlParser& parser, const std::string& prefix, double dt_min, double dt_max) {
    if (dt_min > dt_max) {
        std::ostringstream message;
        // The classic locale keeps the numbers in the message written with '.' whatever the global
        // locale is.
        message.imbue(std::locale::classic());
        message << prefix << "dt_min (" << dt_min << ") must be <= " << prefix << "dt_max (" << dt_max << ")";
        parser.push_error(diagnostic_code::param_invalid, message.str());
    }
}

void check_section_keys(YamlParser& parser, const YAML::Node& section, std::span<const std::string_view> allowed,
                        const std::string& path) {
    // A scalar where a mapping belongs is always a type mismatch; a sequence is not reported here.
    if (section.IsDefined() && section.IsScalar()) {
        parser.report_type_mismatch(path, "map", section);
        return;
    }
    // Unknown keys are looked for only in strict mode and only in a mapping.
    if (!parser.options().strict || !section.IsDefined() || !section.IsMap()) {
        return;
    }
    std::unordered_set<std::string> keys;
    for (std::string_view key : allowed) {
        keys.emplace(key);
    }
    parser.check_unknown_fields(section, keys, path);
}

void parse_simulation_section(ParseSession& session, const YAML::Node& simulation_node) {
    const YAML::Node simulation = simulation_node;
    SimulationSection section{session.parser, session.options, simulation, child(simulation, "advanced")};
    YamlParser& parser = session.parser;
    SimulationOptions& options = session.options;

    // The error count is taken before any check, so the final check can tell whether this section
    // reported anything.
    const std::size_t errors_before = parser.error_count();
    check_section_keys(parser, simulation, simulation_keys, "simulation");
    check_section_keys(parser, section.advanced, advanced_keys, "simulation.advanced");

    // Taken from the raw mapping before anything is read: only dt_min and dt_max written directly
    // under simulation count as given.
    const TimeBoundsGiven given{child(simulation, "dt_min").IsDefined(), child(simulation, "dt_max").IsDefined()};
    read_key_rows<SimulationOptions>(parser, simulation, "simulation.", time_window_rows, options);
    check_time_window(parser, simulation, options);
    read_step_mode(section, given);
    check_step_bounds(parser, options, given);
    read_control(section);
    read_formulation(section);
    read_adaptive_timestep(section);
    read_key_rows<SimulationOptions>(parser, simulation, "simulation.", run_switch_rows, options);
    report_removed_backend_keys(section);
    read_thermal(section);
    read_fallback(section);
    read_model_regularization(section);

    read_integrator(section);
    read_newton_settings(section);
    read_timestep_settings(section);
    read_lte_settings(section);
    read_bdf_settings(section);
    read_solver_settings(section);
    // Runs after every solver reader, so an explicit step_mode decides adaptive_timestep over any
    // adaptive_timestep key.
    if (options.step_mode_explicit) {
        options.adaptive_timestep = options.step_mode == TransientStepMode::Variable;
    }
    read_periodic_shooting(section);
    read_harmonic_balance(section);
    // Once, and only when the section reported nothing itself: the run refuses either way.
    if (parser.error_count() == errors_before) {
        report_unusable_options(parser, options);
    }
}

}  // namespace tarvex::v1::parser
