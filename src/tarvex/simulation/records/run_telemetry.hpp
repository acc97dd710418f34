#pragma once

#include <string>

#include "tarvex/simulation/simulation_enums.hpp"
#include "tarvex/solvers/solver_status.hpp"

namespace tarvex::v1 {

// One traced retry or fallback action of a transient run.
struct FallbackTraceEntry {
    int step_index = 0;
    int retry_index = 0;
    double time = 0.0;
    double dt = 0.0;
    FallbackReasonCode reason = FallbackReasonCode::NewtonFailure;
    SolverStatus solver_status = SolverStatus::Success;
    std::string action;  // snake_case label, optionally with name=value suffixes
};

// Backend counters of a run and the reason of a failure. A counter that no part of the
// run updates stays 0.
struct BackendTelemetry {
    std::string requested_backend = "native";
    std::string selected_backend = "native";
    std::string solver_family = "native";
    std::string formulation_mode = "native";
    int runtime_module_count = 0;
    std::string runtime_module_order;  // module ids in resolved order, joined by ","
    int function_evaluations = 0;
    int jacobian_evaluations = 0;
    int nonlinear_iterations = 0;
    int nonlinear_convergence_failures = 0;
    int error_test_failures = 0;
    int escalation_count = 0;
    int reinitialization_count = 0;
    int backend_recovery_count = 0;
    int state_space_primary_steps = 0;
    int dae_fallback_steps = 0;
    int segment_non_admissible_steps = 0;
    int segment_model_cache_hits = 0;
    int segment_model_cache_misses = 0;
    int linear_factor_cache_hits = 0;
    int linear_factor_cache_misses = 0;
    int linear_factor_cache_invalidations = 0;
    std::string linear_factor_cache_last_invalidation_reason;
    int reserved_output_samples = 0;
    int time_series_reallocations = 0;
    int state_series_reallocations = 0;
    int virtual_channel_reallocations = 0;
    int equation_assemble_system_calls = 0;
    int equation_assemble_residual_calls = 0;
    double equation_assemble_system_time_seconds = 0.0;
    double equation_assemble_residual_time_seconds = 0.0;
    int model_regularization_events = 0;
    int model_regularization_last_changed = 0;
    double model_regularization_last_intensity = 0.0;
    std::string failure_reason;  // failure_reason_name of the run's diagnostic
};

}  // namespace tarvex::v1
