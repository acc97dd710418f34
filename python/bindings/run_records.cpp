// Run records: linear-solver telemetry, events, the recovery options and the run diagnostics.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/registration.hpp"
#include "tarvex/simulation/records/run_telemetry.hpp"
#include "tarvex/simulation/records/simulation_event.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/solvers/linear/linear_solver_telemetry.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

// Every field here uses def_readwrite. Reading a field whose type is a class bound in this module
// gives a reference tied to the record, so changes made through it reach the record. Reading a
// field that pybind11/stl.h converts, such as a string or a container, gives a new Python object
// each time. Changing that object in place leaves the record unchanged; only assigning the
// attribute writes back.
void register_linear_solver_telemetry(py::module_& m) {
    // Only a default constructor is bound, so a record made from Python starts from the struct's
    // default member values and is filled field by field. Runs hand these records out inside
    // SimulationResult.linear_solver_telemetry.
    py::class_<LinearSolverTelemetry>(m, "LinearSolverTelemetry", "Linear solver runtime telemetry")
        .def(py::init<>())
        .def_readwrite("total_solve_calls", &LinearSolverTelemetry::total_solve_calls)
        .def_readwrite("total_analyze_calls", &LinearSolverTelemetry::total_analyze_calls)
        .def_readwrite("total_factorize_calls", &LinearSolverTelemetry::total_factorize_calls)
        .def_readwrite("total_iterations", &LinearSolverTelemetry::total_iterations)
        .def_readwrite("total_fallbacks", &LinearSolverTelemetry::total_fallbacks)
        .def_readwrite("last_iterations", &LinearSolverTelemetry::last_iterations)
        .def_readwrite("last_error", &LinearSolverTelemetry::last_error)
        .def_readwrite("total_analyze_time_seconds", &LinearSolverTelemetry::total_analyze_time_seconds)
        .def_readwrite("total_factorize_time_seconds", &LinearSolverTelemetry::total_factorize_time_seconds)
        .def_readwrite("total_solve_time_seconds", &LinearSolverTelemetry::total_solve_time_seconds)
        .def_readwrite("last_analyze_time_seconds", &LinearSolverTelemetry::last_analyze_time_seconds)
        .def_readwrite("last_factorize_time_seconds", &LinearSolverTelemetry::last_factorize_time_seconds)
        .def_readwrite("last_solve_time_seconds", &LinearSolverTelemetry::last_solve_time_seconds)
        .def_readwrite("last_solver", &LinearSolverTelemetry::last_solver)
        .def_readwrite("last_preconditioner", &LinearSolverTelemetry::last_preconditioner);
}

// The four record types are registered in one step, and their order here carries no dependency.
// def_readwrite needs a field's type only when the field is read or written, not when it is
// defined.
void register_run_records(py::module_& m) {
    // Assigning a field converts the Python value to the field's C++ type. A value of the wrong
    // kind raises TypeError and leaves the record as it was.
    py::class_<SimulationEvent>(m, "SimulationEvent", "Simulation event record")
        .def(py::init<>())
        .def_readwrite("time", &SimulationEvent::time)
        .def_readwrite("type", &SimulationEvent::type)
        .def_readwrite("component", &SimulationEvent::component)
        .def_readwrite("description", &SimulationEvent::description)
        .def_readwrite("value1", &SimulationEvent::value1)
        .def_readwrite("value2", &SimulationEvent::value2);

    // These options reach a run through SimulationOptions.fallback_policy. Assigning a
    // FallbackPolicyOptions object there copies it, so later edits to that object do not affect
    // the options, while writing opts.fallback_policy.gmin_max directly does.
    py::class_<FallbackPolicyOptions>(m, "FallbackPolicyOptions",
                                      "Convergence fallback policy options for stiff transients")
        .def(py::init<>())
        .def_readwrite("trace_retries", &FallbackPolicyOptions::trace_retries)
        .def_readwrite("enable_transient_gmin", &FallbackPolicyOptions::enable_transient_gmin)
        .def_readwrite("gmin_retry_threshold", &FallbackPolicyOptions::gmin_retry_threshold)
        .def_readwrite("gmin_initial", &FallbackPolicyOptions::gmin_initial)
        .def_readwrite("gmin_max", &FallbackPolicyOptions::gmin_max)
        .def_readwrite("gmin_growth", &FallbackPolicyOptions::gmin_growth);

    using Regularization = ModelRegularizationOptions;
    // The same pattern applies to SimulationOptions.model_regularization. The binding stores each
    // field without any range check: escalation_factor or max_escalations take whatever value is
    // assigned, and any limits are left to the code that reads them.
    py::class_<Regularization>(m, "ModelRegularizationOptions",
                               "Bounded numerical model regularization policy for nonlinear/switching devices")
        .def(py::init<>())
        .def_readwrite("enable_auto", &Regularization::enable_auto)
        .def_readwrite("apply_only_in_recovery", &Regularization::apply_only_in_recovery)
        .def_readwrite("retry_threshold", &Regularization::retry_threshold)
        .def_readwrite("max_escalations", &Regularization::max_escalations)
        .def_readwrite("escalation_factor", &Regularization::escalation_factor)
        .def_readwrite("mosfet_kp_max", &Regularization::mosfet_kp_max)
        .def_readwrite("mosfet_g_off_min", &Regularization::mosfet_g_off_min)
        .def_readwrite("diode_g_on_max", &Regularization::diode_g_on_max)
        .def_readwrite("diode_g_off_min", &Regularization::diode_g_off_min)
        .def_readwrite("igbt_g_on_max", &Regularization::igbt_g_on_max)
        .def_readwrite("igbt_g_off_min", &Regularization::igbt_g_off_min)
        .def_readwrite("switch_g_on_max", &Regularization::switch_g_on_max)
        .def_readwrite("switch_g_off_min", &Regularization::switch_g_off_min)
        .def_readwrite("vcswitch_g_on_max", &Regularization::vcswitch_g_on_max)
        .def_readwrite("vcswitch_g_off_min", &Regularization::vcswitch_g_off_min);

    using Telemetry = BackendTelemetry;
    // The alias only shortens the member pointers below. Each Python attribute has the same name
    // as its C++ member, so a member added to BackendTelemetry is invisible from Python until a
    // matching def_readwrite line is added here.
    py::class_<Telemetry>(m, "BackendTelemetry", "Backend selection and escalation telemetry")
        .def(py::init<>())
        .def_readwrite("requested_backend", &Telemetry::requested_backend)
        .def_readwrite("selected_backend", &Telemetry::selected_backend)
        .def_readwrite("solver_family", &Telemetry::solver_family)
        .def_readwrite("formulation_mode", &Telemetry::formulation_mode)
        .def_readwrite("runtime_module_count", &Telemetry::runtime_module_count)
        .def_readwrite("runtime_module_order", &Telemetry::runtime_module_order)
        .def_readwrite("function_evaluations", &Telemetry::function_evaluations)
        .def_readwrite("jacobian_evaluations", &Telemetry::jacobian_evaluations)
        .def_readwrite("nonlinear_iterations", &Telemetry::nonlinear_iterations)
        .def_readwrite("nonlinear_convergence_failures", &Telemetry::nonlinear_convergence_failures)
        .def_readwrite("error_test_failures", &Telemetry::error_test_failures)
        .def_readwrite("escalation_count", &Telemetry::escalation_count)
        .def_readwrite("reinitialization_count", &Telemetry::reinitialization_count)
        .def_readwrite("backend_recovery_count", &Telemetry::backend_recovery_count)
        .def_readwrite("state_space_primary_steps", &Telemetry::state_space_primary_steps)
        .def_readwrite("dae_fallback_steps", &Telemetry::dae_fallback_steps)
        .def_readwrite("segment_non_admissible_steps", &Telemetry::segment_non_admissible_steps)
        .def_readwrite("segment_model_cache_hits", &Telemetry::segment_model_cache_hits)
        .def_readwrite("segment_model_cache_misses", &Telemetry::segment_model_cache_misses)
        .def_readwrite("linear_factor_cache_hits", &Telemetry::linear_factor_cache_hits)
        .def_readwrite("linear_factor_cache_misses", &Telemetry::linear_factor_cache_misses)
        .def_readwrite("linear_factor_cache_invalidations", &Telemetry::linear_factor_cache_invalidations)
        .def_readwrite("linear_factor_cache_last_invalidation_reason",
                       &Telemetry::linear_factor_cache_last_invalidation_reason)
        .def_readwrite("reserved_output_samples", &Telemetry::reserved_output_samples)
        .def_readwrite("time_series_reallocations", &Telemetry::time_series_reallocations)
        .def_readwrite("state_series_reallocations", &Telemetry::state_series_reallocations)
        .def_readwrite("virtual_channel_reallocations", &Telemetry::virtual_channel_reallocations)
        .def_readwrite("equation_assemble_system_calls", &Telemetry::equation_assemble_system_calls)
        .def_readwrite("equation_assemble_residual_calls", &Telemetry::equation_assemble_residual_calls)
        .def_readwrite("equation_assemble_system_time_seconds", &Telemetry::equation_assemble_system_time_seconds)
        .def_readwrite("equation_assemble_residual_time_seconds",
                       &Telemetry::equation_assemble_residual_time_seconds)
        .def_readwrite("model_regularization_events", &Telemetry::model_regularization_events)
        .def_readwrite("model_regularization_last_changed", &Telemetry::model_regularization_last_changed)
        .def_readwrite("model_regularization_last_intensity", &Telemetry::model_regularization_last_intensity)
        .def_readwrite("failure_reason", &Telemetry::failure_reason);

    // A result holds one entry per fallback or retry action in fallback_trace, which
    // SimulationResult binds through def_viewed_field rather than def_readwrite. No class in this
    // file is given a __getstate__, so once register_pickle_protocols has run, pickling any of
    // them fails.
    py::class_<FallbackTraceEntry>(m, "FallbackTraceEntry", "Structured telemetry entry for each fallback/retry action")
        .def(py::init<>())
        .def_readwrite("step_index", &FallbackTraceEntry::step_index)
        .def_readwrite("retry_index", &FallbackTraceEntry::retry_index)
        .def_readwrite("time", &FallbackTraceEntry::time)
        .def_readwrite("dt", &FallbackTraceEntry::dt)
        .def_readwrite("reason", &FallbackTraceEntry::reason)
        .def_readwrite("solver_status", &FallbackTraceEntry::solver_status)
        .def_readwrite("action", &FallbackTraceEntry::action);
}

}  // namespace tarvex::python
