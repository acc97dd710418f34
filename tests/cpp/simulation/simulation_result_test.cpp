/*
 * Checks that result records are plain values and what they hold before an analysis writes to
 * them. A compile-time check requires every record to be default-constructible and copyable.
 * Tables then pin the initial counters, flags and temperatures: transient results start out
 * successful, steady-state results start out failed, and every temperature starts at 25.0. A last
 * test changes the nested vectors, maps and series of a source after copying it, and shows the
 * copy keeps its values.
 */
#include <type_traits>

#include <gtest/gtest.h>

#include "simulation/record_fields.hpp"
#include "tarvex/simulation/records/simulation_result.hpp"
#include "tarvex/simulation/records/steady_state_result.hpp"

using namespace tarvex::v1;

// Results are handed out by value and bound to Python by copy.
template <class... Records>
constexpr bool plain_values = ((std::is_default_constructible_v<Records> && std::is_copy_constructible_v<Records> &&
                                std::is_copy_assignable_v<Records>) && ...);
// The fold over the pack is true only if all twelve records pass all three traits. Dropping a copy
// or default constructor from any of them stops the build here, not in the bindings.
static_assert(plain_values<SimulationResult, SimulationEvent, SwitchEvent, FallbackTraceEntry, BackendTelemetry,
                           ThermalSummary, DeviceThermalTelemetry, ComponentElectrothermalTelemetry,
                           PeriodicSteadyStateResult, HarmonicBalanceResult, SystemLossSummary, LossResult>);

// A fresh SimulationResult reads as successful with status Success and no diagnostic, so success
// must be cleared explicitly on failure. The optional solver and preconditioner fields start
// unset, and the thermal figures start at the 25.0 ambient.
TEST(ResultDefaults, TransientResultStartsSuccessful) {
    SimulationResult r;
    expect_fields("SimulationResult", {
        {"success", r.success, true},
        {"final_status", r.final_status, SolverStatus::Success},
        {"diagnostic", r.diagnostic, SimulationDiagnosticCode::None},
        {"total_steps", r.total_steps, 0},
        {"newton_iterations_total", r.newton_iterations_total, 0},
        {"timestep_rejections", r.timestep_rejections, 0},
        {"total_time_seconds", r.total_time_seconds, 0.0},
        {"thermal_summary.enabled", r.thermal_summary.enabled, false},
        {"thermal_summary.ambient", r.thermal_summary.ambient, 25.0},
        {"thermal_summary.max_temperature", r.thermal_summary.max_temperature, 25.0},
        {"loss_summary.total_loss", r.loss_summary.total_loss, 0.0},
        {"loss_summary.efficiency", r.loss_summary.efficiency, 0.0},
        {"linear_solver_telemetry.total_solve_calls", r.linear_solver_telemetry.total_solve_calls, 0},
        {"linear_solver_telemetry.last_solver set", r.linear_solver_telemetry.last_solver.has_value(), false},
        {"linear_solver_telemetry.last_preconditioner set",
         r.linear_solver_telemetry.last_preconditioner.has_value(), false},
        {"virtual_channels.max_load_factor", r.virtual_channels.max_load_factor(), 1.0},
        {"virtual_channel_metadata.max_load_factor", r.virtual_channel_metadata.max_load_factor(), 1.0},
    });
    EXPECT_TRUE(r.message.empty());
    // Every series, event list and phase order starts empty, so a result from a run that writes
    // nothing has no samples.
    EXPECT_TRUE(r.time.empty() && r.states.empty() && r.events.empty() && r.mixed_domain_phase_order.empty());
    EXPECT_TRUE(r.virtual_channels.empty() && r.virtual_channel_metadata.empty());
    EXPECT_TRUE(r.fallback_trace.empty() && r.component_electrothermal.empty());
    EXPECT_TRUE(r.loss_summary.device_losses.empty() && r.thermal_summary.device_temperatures.empty());
    // The requested backend defaults to "native", the same value BackendTelemetry checks for its
    // other name fields below.
    EXPECT_EQ(r.backend_telemetry.requested_backend, "native");
}

// Unlike transient results, both steady-state results start with success false. The transient held
// in last_cycle still starts true, so the outer flag and the nested one are set independently.
TEST(ResultDefaults, SteadyStateResultsStartFailed) {
    PeriodicSteadyStateResult p;
    HarmonicBalanceResult h;
    expect_fields("steady state", {
        {"periodic.success", p.success, false},
        {"periodic.iterations", p.iterations, 0},
        {"periodic.residual_norm", p.residual_norm, 0.0},
        {"periodic.diagnostic", p.diagnostic, SimulationDiagnosticCode::None},
        {"periodic.steady_state.size", p.steady_state.size(), 0},
        {"periodic.last_cycle.success", p.last_cycle.success, true},
        {"harmonic.success", h.success, false},
        {"harmonic.iterations", h.iterations, 0},
        {"harmonic.residual_norm", h.residual_norm, 0.0},
        {"harmonic.diagnostic", h.diagnostic, SimulationDiagnosticCode::None},
        {"harmonic.solution.size", h.solution.size(), 0},
        {"harmonic.sample_times.size", h.sample_times.size(), 0},
    });
    EXPECT_TRUE(p.message.empty() && h.message.empty());
}

TEST(ResultDefaults, BackendTelemetry) {
    BackendTelemetry t;
    // A braced list of pointers lets one loop cover several std::string members. All the pointers
    // must have the same type for the list to deduce.
    for (const auto* s : {&t.requested_backend, &t.selected_backend, &t.solver_family, &t.formulation_mode}) {
        EXPECT_EQ(*s, "native");
    }
    for (const auto* s : {&t.runtime_module_order, &t.linear_factor_cache_last_invalidation_reason, &t.failure_reason}) {
        EXPECT_EQ(*s, "");
    }
    // Every counter and timing starts at zero, so a collector can add to them without resetting
    // them first.
    expect_fields("BackendTelemetry", {
        {"runtime_module_count", t.runtime_module_count, 0},
        {"function_evaluations", t.function_evaluations, 0},
        {"jacobian_evaluations", t.jacobian_evaluations, 0},
        {"nonlinear_iterations", t.nonlinear_iterations, 0},
        {"nonlinear_convergence_failures", t.nonlinear_convergence_failures, 0},
        {"error_test_failures", t.error_test_failures, 0},
        {"escalation_count", t.escalation_count, 0},
        {"reinitialization_count", t.reinitialization_count, 0},
        {"backend_recovery_count", t.backend_recovery_count, 0},
        {"state_space_primary_steps", t.state_space_primary_steps, 0},
        {"dae_fallback_steps", t.dae_fallback_steps, 0},
        {"segment_non_admissible_steps", t.segment_non_admissible_steps, 0},
        {"segment_model_cache_hits", t.segment_model_cache_hits, 0},
        {"segment_model_cache_misses", t.segment_model_cache_misses, 0},
        {"linear_factor_cache_hits", t.linear_factor_cache_hits, 0},
        {"linear_factor_cache_misses", t.linear_factor_cache_misses, 0},
        {"linear_factor_cache_invalidations", t.linear_factor_cache_invalidations, 0},
        {"reserved_output_samples", t.reserved_output_samples, 0},
        {"time_series_reallocations", t.time_series_reallocations, 0},
        {"state_series_reallocations", t.state_series_reallocations, 0},
        {"virtual_channel_reallocations", t.virtual_channel_reallocations, 0},
        {"equation_assemble_system_calls", t.equation_assemble_system_calls, 0},
        {"equation_assemble_residual_calls", t.equation_assemble_residual_calls, 0},
        {"equation_assemble_system_time_seconds", t.equation_assemble_system_time_seconds, 0.0},
        {"equation_assemble_residual_time_seconds", t.equation_assemble_residual_time_seconds, 0.0},
        {"model_regularization_events", t.model_regularization_events, 0},
        {"model_regularization_last_changed", t.model_regularization_last_changed, 0},
        {"model_regularization_last_intensity", t.model_regularization_last_intensity, 0.0},
    });
}

// The event type and fallback reason default to SwitchOn and NewtonFailure, so a default record
// cannot be told from a real one of that kind by its type alone.
TEST(ResultDefaults, EventAndTraceRecords) {
    SimulationEvent e;
    SwitchEvent s;
    FallbackTraceEntry f;
    expect_fields("event records", {
        {"SimulationEvent.time", e.time, 0.0},
        {"SimulationEvent.type", e.type, SimulationEventType::SwitchOn},
        {"SimulationEvent.value1", e.value1, 0.0},
        {"SimulationEvent.value2", e.value2, 0.0},
        {"SwitchEvent.time", s.time, 0.0},
        {"SwitchEvent.new_state", s.new_state, false},
        {"SwitchEvent.voltage", s.voltage, 0.0},
        {"SwitchEvent.current", s.current, 0.0},
        {"FallbackTraceEntry.step_index", f.step_index, 0},
        {"FallbackTraceEntry.retry_index", f.retry_index, 0},
        {"FallbackTraceEntry.time", f.time, 0.0},
        {"FallbackTraceEntry.dt", f.dt, 0.0},
        {"FallbackTraceEntry.reason", f.reason, FallbackReasonCode::NewtonFailure},
        {"FallbackTraceEntry.solver_status", f.solver_status, SolverStatus::Success},
    });
    EXPECT_TRUE(e.component.empty() && e.description.empty() && s.device_name.empty() && f.action.empty());
}

// Temperatures start at 25.0 and losses and energies at 0.0, both in per-device telemetry and in
// the summary.
TEST(ResultDefaults, ThermalRecords) {
    DeviceThermalTelemetry d;
    ComponentElectrothermalTelemetry c;
    ThermalSummary s;
    expect_fields("thermal records", {
        {"DeviceThermalTelemetry.enabled", d.enabled, false},
        {"DeviceThermalTelemetry.final_temperature", d.final_temperature, 25.0},
        {"DeviceThermalTelemetry.peak_temperature", d.peak_temperature, 25.0},
        {"DeviceThermalTelemetry.average_temperature", d.average_temperature, 25.0},
        {"ThermalSummary.enabled", s.enabled, false},
        {"ThermalSummary.ambient", s.ambient, 25.0},
        {"ThermalSummary.max_temperature", s.max_temperature, 25.0},
        {"ComponentElectrothermalTelemetry.thermal_enabled", c.thermal_enabled, false},
        {"ComponentElectrothermalTelemetry.conduction", c.conduction, 0.0},
        {"ComponentElectrothermalTelemetry.turn_on", c.turn_on, 0.0},
        {"ComponentElectrothermalTelemetry.turn_off", c.turn_off, 0.0},
        {"ComponentElectrothermalTelemetry.reverse_recovery", c.reverse_recovery, 0.0},
        {"ComponentElectrothermalTelemetry.total_loss", c.total_loss, 0.0},
        {"ComponentElectrothermalTelemetry.total_energy", c.total_energy, 0.0},
        {"ComponentElectrothermalTelemetry.average_power", c.average_power, 0.0},
        {"ComponentElectrothermalTelemetry.peak_power", c.peak_power, 0.0},
        {"ComponentElectrothermalTelemetry.final_temperature", c.final_temperature, 25.0},
        {"ComponentElectrothermalTelemetry.peak_temperature", c.peak_temperature, 25.0},
        {"ComponentElectrothermalTelemetry.average_temperature", c.average_temperature, 25.0},
    });
    EXPECT_TRUE(d.device_name.empty() && c.component_name.empty() && s.device_temperatures.empty());
}

// A copied result is independent of its source, down to the nested state vectors and
// channel series, so a caller may keep one while the source is reused.
TEST(ResultValues, CopyIsIndependent) {
    // The source gets data at every nesting level: two time samples, two state vectors, one named
    // channel series, one loss record and a steady-state vector.
    PeriodicSteadyStateResult original;
    original.last_cycle.time = {0.0, 1e-6};
    original.last_cycle.states = {Eigen::VectorXd::Constant(2, 1.0), Eigen::VectorXd::Constant(2, 2.0)};
    original.last_cycle.virtual_channels["P(M1)"] = {0.5, 0.75};
    original.last_cycle.loss_summary.device_losses.resize(1);
    original.steady_state = Eigen::VectorXd::Constant(2, 3.0);

    // After the copy, one element of each nested container in the source is overwritten, so a
    // shallow share at any level would show up in the copy.
    PeriodicSteadyStateResult copy = original;
    original.last_cycle.states[1](0) = -1.0;
    original.last_cycle.virtual_channels["P(M1)"][0] = -1.0;
    original.last_cycle.loss_summary.device_losses[0].device_name = "changed";
    original.steady_state(0) = -1.0;

    // The copy keeps the values from before the writes: 2.0, 0.5, an unchanged device name and
    // 3.0.
    EXPECT_EQ(copy.last_cycle.states[1](0), 2.0);
    EXPECT_EQ(copy.last_cycle.virtual_channels.at("P(M1)")[0], 0.5);
    EXPECT_EQ(copy.last_cycle.loss_summary.device_losses[0].device_name, "");
    EXPECT_EQ(copy.steady_state(0), 3.0);
}
