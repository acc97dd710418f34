/*
 * Checks a transient's inputs before anything is solved and turns the first failure into a failed
 * SimulationResult. check_inputs runs its checks in a fixed order and stops at the first that
 * fails: initial state, time window, step bounds, thermal settings when thermal is enabled, other
 * transient options, virtual components, followable sources, output budget, step resolution and
 * ungrounded drives. Each check yields an InputFailure holding a diagnostic code and a message.
 * failed_result maps that to a result, and the three public entry points share it: the full input
 * check, the circuit-only check and the options-only check.
 */
#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <variant>

#include "tarvex/core/device_roles.hpp"
#include "tarvex/core/ground_paths.hpp"
#include "tarvex/core/virtual_component_checks.hpp"
#include "tarvex/core/time_axis.hpp"
#include "tarvex/simulation/option_checks.hpp"
#include "tarvex/simulation/simulator/analysis_messages.hpp"
#include "tarvex/simulation/simulator/output_budget.hpp"
#include "tarvex/simulation/simulator/source_edge_limit.hpp"
#include "tarvex/simulation/simulator/transient_validation.hpp"

namespace tarvex::v1 {

namespace {

// One check's outcome: the diagnostic that goes into the result and the user-facing message.
struct InputFailure {
    SimulationDiagnosticCode code;
    std::string message;
};

// A device-level failure; check_thermal prefixes it with the component name and joins field and
// rule into one message.
struct ThermalFieldFailure {
    std::string field;
    std::string rule;
};

// The sink values from the first device seen with a given shared_sink_id; later devices are
// compared against these.
struct SharedSink {
    double rth;
    double cth;
};

bool same_sink_value(double a, double b) {
    // The tolerance is 1e-12 times the larger magnitude, but never less than 1e-12 absolute. So
    // 1.0 and 1.0 + 5e-13 match, while 1e6 and 1e6 + 1e-3 do not.
    return std::abs(a - b) <= 1e-12 * std::max(std::max(std::abs(a), 1.0), std::abs(b));
}

std::optional<ThermalFieldFailure> check_network(const ThermalDeviceConfig& config) {
    // Foster and Cauer networks are judged only by their stage lists; the single rth and cth
    // fields are checked for other kinds.
    if (config.network_kind == ThermalNetworkKind::Foster || config.network_kind == ThermalNetworkKind::Cauer) {
        if (config.stage_rth.empty() || config.stage_cth.empty()) {
            return ThermalFieldFailure{"stage_rth/stage_cth", "must be non-empty for staged thermal network"};
        }
        if (config.stage_rth.size() != config.stage_cth.size()) {
            return ThermalFieldFailure{"stage_rth/stage_cth", "must have equal size"};
        }
        // The failing stage's index goes into the field name, e.g. a stage_rth of [1.0, 0.0] fails
        // as "stage_rth[1]".
        for (std::size_t j = 0; j < config.stage_rth.size(); ++j) {
            const double r = config.stage_rth[j];
            const double c = config.stage_cth[j];
            // Resistances must be strictly positive, while capacitances may be zero.
            if (!std::isfinite(r) || r <= 0.0) {
                return ThermalFieldFailure{"stage_rth[" + std::to_string(j) + "]", "must be finite and > 0"};
            }
            if (!std::isfinite(c) || c < 0.0) {
                return ThermalFieldFailure{"stage_cth[" + std::to_string(j) + "]", "must be finite and >= 0"};
            }
        }
        return std::nullopt;
    }
    if (!std::isfinite(config.rth)) {
        return ThermalFieldFailure{"rth", "must be finite"};
    }
    if (config.rth <= 0.0) {
        return ThermalFieldFailure{"rth", "must be > 0"};
    }
    if (!std::isfinite(config.cth)) {
        return ThermalFieldFailure{"cth", "must be finite"};
    }
    if (config.cth < 0.0) {
        return ThermalFieldFailure{"cth", "must be >= 0"};
    }
    return std::nullopt;
}

std::optional<ThermalFieldFailure> check_device_thermal(const ThermalDeviceConfig& config,
                                                         std::unordered_map<std::string, SharedSink>& sinks) {
    // The network is checked first, so a bad network hides any later field error.
    if (auto failure = check_network(config)) {
        return failure;
    }
    for (const auto& [name, value] : {std::pair<const char*, double>{"temp_init", config.temp_init},
                                      {"temp_ref", config.temp_ref},
                                      {"alpha", config.alpha}}) {
        if (!std::isfinite(value)) {
            return ThermalFieldFailure{name, "must be finite"};
        }
    }
    // Finiteness comes first, so a non-finite temp_init gets the finiteness message rather than
    // the range rule.
    if (!holds_thermal_temperature(config.temp_init)) {
        return ThermalFieldFailure{"temp_init", thermal_temperature_rule};
    }
    const std::string& id = config.shared_sink_id;
    // Without an id the device uses no shared sink, so any nonzero sink value is an error rather
    // than ignored.
    if (id.empty()) {
        if (config.shared_sink_rth != 0.0 || config.shared_sink_cth != 0.0) {
            return ThermalFieldFailure{"shared_sink_rth/shared_sink_cth", "require non-empty shared_sink_id"};
        }
        return std::nullopt;
    }
    if (!std::isfinite(config.shared_sink_rth) || config.shared_sink_rth <= 0.0) {
        return ThermalFieldFailure{"shared_sink_rth", "must be finite and > 0 when shared_sink_id is set"};
    }
    if (!std::isfinite(config.shared_sink_cth) || config.shared_sink_cth < 0.0) {
        return ThermalFieldFailure{"shared_sink_cth", "must be finite and >= 0 when shared_sink_id is set"};
    }
    // The first device with an id records its values; every later one must match them under
    // same_sink_value. The map persists across all devices of the circuit.
    const auto [sink, first] = sinks.try_emplace(id, SharedSink{config.shared_sink_rth, config.shared_sink_cth});
    if (!first && (!same_sink_value(sink->second.rth, config.shared_sink_rth) ||
                   !same_sink_value(sink->second.cth, config.shared_sink_cth))) {
        return ThermalFieldFailure{"shared_sink_rth/shared_sink_cth",
                                   "must match all components using shared_sink_id='" + id + "'"};
    }
    return std::nullopt;
}

std::optional<InputFailure> check_thermal(const Circuit& circuit, const SimulationOptions& options) {
    const ThermalCouplingOptions& thermal = options.thermal;
    // Every thermal failure is reported as InvalidThermalConfiguration.
    const auto invalid = [](std::string message) {
        return InputFailure{SimulationDiagnosticCode::InvalidThermalConfiguration, std::move(message)};
    };
    if (!std::isfinite(thermal.ambient)) {
        return invalid("Invalid thermal configuration: simulation.thermal.ambient must be finite");
    }
    if (!holds_thermal_temperature(thermal.ambient)) {
        return invalid(std::string("Invalid thermal configuration: simulation.thermal.ambient ") +
                       thermal_temperature_rule);
    }
    if (!std::isfinite(thermal.default_rth) || thermal.default_rth <= 0.0) {
        return invalid("Invalid thermal configuration: simulation.thermal.default_rth must be finite and > 0");
    }
    if (!std::isfinite(thermal.default_cth) || thermal.default_cth < 0.0) {
        return invalid("Invalid thermal configuration: simulation.thermal.default_cth must be finite and >= 0");
    }
    // A device without its own entry is judged against the global Rth and Cth, with both
    // temperatures at ambient.
    ThermalDeviceConfig defaults;
    defaults.rth = thermal.default_rth;
    defaults.cth = thermal.default_cth;
    defaults.temp_init = thermal.ambient;
    defaults.temp_ref = thermal.ambient;
    std::unordered_map<std::string, SharedSink> sinks;
    for (std::size_t i = 0; i < circuit.devices.size(); ++i) {
        // Devices that take no thermal model are skipped, even if they have an entry.
        if (!takes_thermal_model(circuit.devices[i])) {
            continue;
        }
        // Names come from connections at the same index, so devices and connections must line up.
        const std::string& name = circuit.connections[i].name;
        const auto entry = options.thermal_devices.find(name);
        const ThermalDeviceConfig& config = entry != options.thermal_devices.end() ? entry->second : defaults;
        // A disabled config is not validated at all.
        if (!config.enabled) {
            continue;
        }
        if (const auto failure = check_device_thermal(config, sinks)) {
            return invalid("Invalid thermal configuration for component '" + name + "': " + failure->field + " " +
                           failure->rule);
        }
    }
    return std::nullopt;
}

// A netlist reports these as it loads; a caller's own components meet them here.
std::optional<InputFailure> check_virtual_components(const Circuit& circuit) {
    // An empty refusal means every virtual component can run.
    std::string refusal = virtual_component_refusal(circuit);
    if (refusal.empty()) {
        return std::nullopt;
    }
    // Reported under the timestep diagnostic code.
    return InputFailure{SimulationDiagnosticCode::InvalidTimestep, std::move(refusal)};
}

// Far from zero fewer axis units would put a step off by more than half a percent.
constexpr double least_step_in_axis_units = 100.0;

// Passes an empty window. Otherwise the larger of dt and dt_min must be at least 100 time-axis
// units, taken at the largest end time. Far from zero the unit grows, so a dt that passes near t =
// 0 can fail late in a long window.
std::string unheld_step(const SimulationOptions& options) {
    if (!(options.tstop > options.tstart)) {
        return {};
    }
    const double step = std::max(options.dt, options.dt_min);
    const double unit = time_axis_unit(std::max(std::abs(options.tstart), std::abs(options.tstop)));
    if (step >= least_step_in_axis_units * unit) {
        return {};
    }
    std::ostringstream text;
    text << "Timestep dt=" << options.dt << " s is too short for the run from tstart=" << options.tstart
         << " s to tstop=" << options.tstop << " s: times that large are held only to " << unit
         << " s, so a step must be at least " << least_step_in_axis_units * unit << " s";
    return text.str();
}

std::optional<InputFailure> check_inputs(const Circuit& circuit, const SimulationOptions& options,
                                         const Eigen::VectorXd& x0, std::size_t output_byte_limit) {
    const auto fail = [](SimulationDiagnosticCode code, std::string message) {
        return InputFailure{code, std::move(message)};
    };
    // An empty state is rejected before the size check, so it gets its own message.
    if (x0.size() == 0) {
        return fail(SimulationDiagnosticCode::InvalidInitialState,
                    "Transient simulation requires a non-empty initial state");
    }
    if (x0.size() != circuit.system_size()) {
        return fail(SimulationDiagnosticCode::InvalidInitialState,
                    "Initial state size mismatch: expected " + std::to_string(circuit.system_size()) + ", got " +
                        std::to_string(x0.size()));
    }
    if (!x0.allFinite()) {
        return fail(SimulationDiagnosticCode::InvalidInitialState, non_finite_initial_state_message);
    }
    // tstop equal to tstart passes here; set_up then only records the start.
    if (!std::isfinite(options.tstart) || !std::isfinite(options.tstop) || options.tstop < options.tstart) {
        return fail(SimulationDiagnosticCode::InvalidTimeWindow, invalid_time_window_message);
    }
    if (!std::isfinite(options.dt) || !std::isfinite(options.dt_min) || !std::isfinite(options.dt_max)) {
        return fail(SimulationDiagnosticCode::InvalidTimestep,
                    "Invalid timestep configuration: dt, dt_min, and dt_max must be finite");
    }
    // dt is not checked against dt_min or dt_max here.
    if (options.dt <= 0.0 || options.dt_min <= 0.0 || options.dt_max < options.dt_min) {
        return fail(SimulationDiagnosticCode::InvalidTimestep,
                    "Invalid timestep bounds: require dt > 0, dt_min > 0, and dt_max >= dt_min");
    }
    // Thermal settings are ignored entirely when thermal modelling is off.
    if (options.thermal.enable) {
        if (std::optional<InputFailure> failure = check_thermal(circuit, options)) {
            return failure;
        }
    }
    // Runs after the basic time and step checks, so it sees finite, ordered values.
    if (const std::optional<InvalidOption> invalid = find_invalid_transient_option(options)) {
        return fail(SimulationDiagnosticCode::InvalidTimestep, invalid_option_message(*invalid));
    }
    if (std::optional<InputFailure> failure = check_virtual_components(circuit)) {
        return failure;
    }
    if (std::string refusal = unfollowable_source(circuit, options); !refusal.empty()) {
        return fail(SimulationDiagnosticCode::InvalidTimestep, std::move(refusal));
    }
    // Checked only after the window and steps are known valid, since the output size depends on
    // them.
    if (std::string refusal = output_refusal(circuit, options, output_byte_limit);
        !refusal.empty()) {
        return fail(SimulationDiagnosticCode::InvalidTimeWindow, std::move(refusal));
    }
    if (std::string refusal = unheld_step(options); !refusal.empty()) {
        return fail(SimulationDiagnosticCode::InvalidTimestep, std::move(refusal));
    }
    // No step could satisfy Kirchhoff's current law: said now, not after every recovery.
    if (const std::optional<UngroundedDrive> drive =
            find_ungrounded_drive(circuit, true, AnalysisStart{x0, options.tstart, true})) {
        return fail(SimulationDiagnosticCode::TransientStepFailure,
                    ungrounded_drive_message(circuit.connections[drive->source].name,
                                             circuit.node_name(drive->node), true));
    }
    return std::nullopt;
}

std::optional<SimulationResult> failed_result(const SimulationOptions& options,
                                              const std::optional<InputFailure>& failure) {
    // No failure passes through as no result, so callers can return the check directly.
    if (!failure) {
        return std::nullopt;
    }
    SimulationResult result;
    result.success = false;
    // Every input failure is reported with NumericalError status; the diagnostic code tells them
    // apart.
    result.final_status = SolverStatus::NumericalError;
    result.diagnostic = failure->code;
    result.message = failure->message;
    // The formulation mode is recorded even though nothing ran.
    result.backend_telemetry.formulation_mode = std::string(formulation_mode_to_string(options.formulation_mode));
    result.backend_telemetry.failure_reason = std::string(failure_reason_name(failure->code));
    return result;
}

}  // namespace

std::optional<SimulationResult> transient_input_failure(const Circuit& circuit, const SimulationOptions& options,
                                                        const Eigen::VectorXd& x0, std::size_t output_byte_limit) {
    // Only the first failing check is reported; later checks are not run.
    return failed_result(options, check_inputs(circuit, options, x0, output_byte_limit));
}

std::optional<SimulationResult> transient_circuit_failure(const Circuit& circuit, const SimulationOptions& options) {
    // Only the virtual-component check runs; options serve just to fill the failed result's
    // telemetry.
    return failed_result(options, check_virtual_components(circuit));
}

std::optional<SimulationResult> transient_option_failure(const SimulationOptions& options) {
    // DC options are checked first; the transient options are checked only when the DC ones pass.
    std::optional<InvalidOption> invalid = find_invalid_dc_option(options);
    if (!invalid) {
        invalid = find_invalid_transient_option(options);
    }
    if (!invalid) {
        return std::nullopt;
    }
    return failed_result(options,
                         InputFailure{SimulationDiagnosticCode::InvalidTimestep, invalid_option_message(*invalid)});
}

}  // namespace tarvex::v1
