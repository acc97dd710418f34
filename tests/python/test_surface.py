"""The registered Python surface: names, order, docstrings, attribute defaults and access."""

import re
from types import SimpleNamespace

import numpy as np
import pytest

import tarvex.v2 as tv

# Registration order of the classes, enumerations and functions registered so far.
REGISTRATION_ORDER = [
    "DeviceType", "SolverStatus", "DCStrategy", "RLCDamping", "DeviceHint",
    "Resistor", "Capacitor", "Inductor", "VoltageSource", "CurrentSource", "IdealDiode", "IdealSwitch",
    "MOSFETParams", "MOSFET", "IGBTParams", "IGBT",
    "PWMParams", "SineParams", "RampParams", "PulseParams", "PWMVoltageSource", "SineVoltageSource",
    "PulseVoltageSource", "RampGenerator", "PIController", "PIDController", "Comparator", "SampleHold",
    "RateLimiter", "MovingAverageFilter", "HysteresisController", "LookupTable1D",
    "VirtualComponent", "MixedDomainStepResult", "VirtualChannelMetadata", "Circuit",
    "Tolerances", "NewtonOptions", "LinearSolverKind", "PreconditionerKind", "IterativeSolverConfig",
    "LinearSolverStackConfig", "IterationRecord", "ConvergenceHistory", "VariableConvergence",
    "PerVariableConvergence", "NewtonResult", "solve_dc",
    "GminConfig", "SourceSteppingConfig", "PseudoTransientConfig", "InitializationConfig", "DCConvergenceConfig",
    "DCAnalysisResult", "Integrator", "TimestepMethod",
    "AdvancedTimestepConfig", "RichardsonLTEConfig", "StiffnessConfig", "PeriodicSteadyStateOptions",
    "HarmonicBalanceOptions", "SwitchingEnergy", "SwitchingEnergySurface3D", "LinearSolverTelemetry",
    "SimulationEventType", "FallbackReasonCode", "ThermalCouplingPolicy", "ThermalNetworkKind", "StepMode",
    "ControlUpdateMode", "FormulationMode", "SimulationDiagnosticCode",
    "SimulationEvent", "FallbackPolicyOptions", "ModelRegularizationOptions", "BackendTelemetry",
    "FallbackTraceEntry", "ThermalCouplingOptions", "ThermalDeviceConfig", "DeviceThermalTelemetry",
    "ThermalSummary", "ComponentElectrothermalTelemetry", "SimulationOptions", "SimulationResult",
    "PeriodicSteadyStateResult", "HarmonicBalanceResult", "Simulator", "YamlParserOptions", "YamlParser",
    "dc_operating_point", "TransientResult", "run_transient", "run_transient_streaming", "run_transient_shared",
    "RCAnalytical", "RLAnalytical", "RLCAnalytical", "ValidationResult_v2", "compare_waveforms",
    "export_validation_csv", "export_validation_json", "BenchmarkTiming", "BenchmarkResult",
    "export_benchmark_csv", "export_benchmark_json",
    "BDFOrderConfig", "TimestepConfig", "LinearSolverConfig", "SIMDLevel", "detect_simd_level",
    "simd_vector_width", "backend_capabilities", "solver_status_to_string",
    "FosterStage", "FosterNetwork", "CauerStage", "CauerNetwork", "ThermalSimulator", "ThermalLimitMonitor",
    "ThermalResult", "create_mosfet_thermal_model", "create_from_datasheet_4param", "create_simple_thermal_model",
    "MOSFETLossParams", "IGBTLossParams", "DiodeLossParams", "ConductionLoss", "SwitchingLoss", "LossBreakdown",
    "LossAccumulator", "EfficiencyCalculator", "LossResult", "SystemLossSummary",
]

CLASS_DOCS = {
    "Resistor": "CRTP Resistor device", "Capacitor": "CRTP Capacitor device", "Inductor": "CRTP Inductor device",
    "VoltageSource": "CRTP Voltage source", "CurrentSource": "CRTP Current source",
    "IdealDiode": "Ideal diode with on/off conductance", "IdealSwitch": "Controllable ideal switch",
    "MOSFETParams": "MOSFET Level 1 parameters", "MOSFET": "MOSFET Level 1 (Shichman-Hodges) model",
    "IGBTParams": "IGBT parameters", "IGBT": "Simplified IGBT power device model",
    "PWMParams": "PWM voltage source parameters", "SineParams": "Sine voltage source parameters",
    "RampParams": "Ramp/triangle generator parameters", "PulseParams": "Pulse voltage source parameters",
    "PWMVoltageSource": "PWM voltage source", "SineVoltageSource": "Sinusoidal voltage source",
    "PulseVoltageSource": "Pulse voltage source", "RampGenerator": "Ramp/triangle waveform generator",
    "PIController": "PI controller with anti-windup", "PIDController": "PID controller with anti-windup",
    "Comparator": "Comparator with optional hysteresis", "SampleHold": "Sample-and-hold block",
    "RateLimiter": "Limits rate of change of a signal", "MovingAverageFilter": "Exponential moving average filter",
    "HysteresisController": "Bang-bang controller with hysteresis",
    "LookupTable1D": "1D lookup table with linear interpolation",
    "VirtualComponent": "Non-stamping runtime component descriptor",
    "MixedDomainStepResult": "Mixed-domain scheduler output for one timestep",
    "VirtualChannelMetadata": "Metadata for a mixed-domain channel", "Circuit": "Runtime circuit builder for simulation",
    "Tolerances": "Convergence tolerance configuration", "NewtonOptions": "Newton solver options",
    "IterativeSolverConfig": "Iterative solver configuration",
    "LinearSolverStackConfig": "Runtime linear solver stack configuration",
    "IterationRecord": "Single Newton iteration record", "ConvergenceHistory": "Complete convergence history",
    "VariableConvergence": "Per-variable convergence status", "PerVariableConvergence": "Per-variable convergence tracker",
    "NewtonResult": "Newton solver result", "GminConfig": "Gmin stepping configuration",
    "SourceSteppingConfig": "Source stepping configuration",
    "PseudoTransientConfig": "Pseudo-transient continuation configuration",
    "InitializationConfig": "Robust initialization configuration",
    "DCConvergenceConfig": "DC solver configuration with convergence aids", "DCAnalysisResult": "DC analysis result",
    "AdvancedTimestepConfig": "Advanced adaptive timestep configuration with Newton feedback",
    "RichardsonLTEConfig": "Richardson LTE estimator configuration",
    "StiffnessConfig": "Stiffness handling configuration", "PeriodicSteadyStateOptions": "Shooting method configuration",
    "HarmonicBalanceOptions": "Harmonic balance configuration",
    "SwitchingEnergy": "Per-event switching energy model",
    "SwitchingEnergySurface3D": "Datasheet switching-energy surface in (current, voltage, temperature)",
    "LinearSolverTelemetry": "Linear solver runtime telemetry", "SimulationEvent": "Simulation event record",
    "FallbackPolicyOptions": "Convergence fallback policy options for stiff transients",
    "ModelRegularizationOptions": "Bounded numerical model regularization policy for nonlinear/switching devices",
    "BackendTelemetry": "Backend selection and escalation telemetry",
    "FallbackTraceEntry": "Structured telemetry entry for each fallback/retry action",
    "ThermalCouplingOptions": "Global electro-thermal coupling options",
    "ThermalDeviceConfig": "Per-device thermal configuration for electro-thermal coupling",
    "DeviceThermalTelemetry": "Per-device thermal telemetry",
    "ThermalSummary": "Electro-thermal summary for a transient run",
    "ComponentElectrothermalTelemetry": "Unified per-component electrothermal telemetry",
    "SimulationOptions": "Full transient simulation options", "SimulationResult": "Transient simulation result",
    "PeriodicSteadyStateResult": "Periodic steady-state result", "HarmonicBalanceResult": "Harmonic balance result",
    "Simulator": "Runtime simulator interface",
    "YamlParserOptions": "YAML parser options", "YamlParser": "v1 YAML netlist parser",
    "BDFOrderConfig": "BDF order controller configuration",
    "TimestepConfig": "Adaptive timestep controller configuration", "LinearSolverConfig": "Linear solver configuration",
    "RCAnalytical": "RC circuit analytical solution", "RLAnalytical": "RL circuit analytical solution",
    "RLCAnalytical": "RLC circuit analytical solution", "ValidationResult_v2": "Validation result with metrics",
    "BenchmarkTiming": "Benchmark timing result", "BenchmarkResult": "Complete benchmark result",
    "FosterStage": "Single stage of a Foster thermal network (parallel RC)",
    "CauerStage": "Single stage of a Cauer thermal network (series R, shunt C)",
    "ThermalLimitMonitor": "Monitors junction temperature against limits", "ThermalResult": "Result of thermal simulation",
    "MOSFETLossParams": "MOSFET loss model parameters for conduction and switching losses",
    "IGBTLossParams": "IGBT loss model parameters", "DiodeLossParams": "Diode loss model parameters",
    "ConductionLoss": "Static methods for conduction loss calculation",
    "SwitchingLoss": "Static methods for switching loss calculation", "LossBreakdown": "Breakdown of losses by type",
    "LossAccumulator": "Accumulates losses over time for a device",
    "EfficiencyCalculator": "Calculate converter efficiency", "LossResult": "Complete loss analysis result",
    "SystemLossSummary": "System-wide loss summary", "TransientResult": "Transient simulation result",
}

RW, RO = "rw", "ro"
# (class, attribute, value after construction, access)
ATTRIBUTES = [
    ("MOSFETParams", "vth", 2.0, RW), ("MOSFETParams", "kp", 0.1, RW), ("MOSFETParams", "lambda_", 0.01, RW),
    ("MOSFETParams", "g_off", 1e-12, RW), ("MOSFETParams", "is_nmos", True, RW),
    ("IGBTParams", "vth", 5.0, RW), ("IGBTParams", "g_on", 10000.0, RW), ("IGBTParams", "g_off", 1e-12, RW),
    ("IGBTParams", "v_ce_sat", 1.5, RW),
    ("PWMParams", "v_high", 1.0, RW), ("PWMParams", "v_low", 0.0, RW), ("PWMParams", "frequency", 10000.0, RW),
    ("PWMParams", "duty", 0.5, RW), ("PWMParams", "phase", 0.0, RW), ("PWMParams", "dead_time", 0.0, RW),
    ("PWMParams", "rise_time", 0.0, RW), ("PWMParams", "fall_time", 0.0, RW),
    ("SineParams", "amplitude", 1.0, RW), ("SineParams", "offset", 0.0, RW), ("SineParams", "frequency", 50.0, RW),
    ("SineParams", "phase", 0.0, RW),
    ("RampParams", "v_min", 0.0, RW), ("RampParams", "v_max", 1.0, RW), ("RampParams", "frequency", 10000.0, RW),
    ("RampParams", "phase", 0.0, RW), ("RampParams", "triangle", False, RW),
    ("PulseParams", "v_initial", 0.0, RW), ("PulseParams", "v_pulse", 1.0, RW), ("PulseParams", "t_delay", 0.0, RW),
    ("PulseParams", "t_rise", 1e-9, RW), ("PulseParams", "t_fall", 1e-9, RW), ("PulseParams", "t_width", 1e-6, RW),
    ("PulseParams", "period", 0.0, RW),
    ("VirtualComponent", "type", "", RW), ("VirtualComponent", "name", "", RW), ("VirtualComponent", "nodes", [], RW),
    ("VirtualComponent", "numeric_params", {}, RW), ("VirtualComponent", "metadata", {}, RW),
    ("MixedDomainStepResult", "phase_order", [], RW), ("MixedDomainStepResult", "channel_values", {}, RW),
    ("VirtualChannelMetadata", "component_type", "", RW), ("VirtualChannelMetadata", "component_name", "", RW),
    ("VirtualChannelMetadata", "source_component", "", RW), ("VirtualChannelMetadata", "domain", "", RW),
    ("VirtualChannelMetadata", "unit", "", RW), ("VirtualChannelMetadata", "nodes", [], RW),
    ("Tolerances", "voltage_abstol", 1e-9, RW), ("Tolerances", "voltage_reltol", 1e-3, RW),
    ("Tolerances", "current_abstol", 1e-12, RW), ("Tolerances", "current_reltol", 1e-3, RW),
    ("Tolerances", "residual_tol", 1e-9, RW),
    ("NewtonOptions", "max_iterations", 50, RW), ("NewtonOptions", "initial_damping", 1.0, RW),
    ("NewtonOptions", "min_damping", 0.01, RW), ("NewtonOptions", "auto_damping", True, RW),
    ("NewtonOptions", "track_history", True, RW), ("NewtonOptions", "check_per_variable", True, RW),
    ("NewtonOptions", "num_nodes", 0, RW), ("NewtonOptions", "num_branches", 0, RW),
    ("NewtonOptions", "enable_anderson", False, RW), ("NewtonOptions", "anderson_depth", 5, RW),
    ("NewtonOptions", "anderson_beta", 1.0, RW), ("NewtonOptions", "enable_broyden", False, RW),
    ("NewtonOptions", "broyden_max_size", 200, RW), ("NewtonOptions", "enable_newton_krylov", False, RW),
    ("NewtonOptions", "enable_trust_region", False, RW), ("NewtonOptions", "trust_radius", 10.0, RW),
    ("NewtonOptions", "trust_shrink", 0.5, RW), ("NewtonOptions", "trust_expand", 1.5, RW),
    ("NewtonOptions", "trust_min", 1e-6, RW), ("NewtonOptions", "trust_max", 1e6, RW),
    ("NewtonOptions", "reuse_jacobian_pattern", True, RW), ("NewtonOptions", "max_voltage_step", 5.0, RW),
    ("NewtonOptions", "max_current_step", 10.0, RW), ("NewtonOptions", "enable_limiting", False, RW),
    ("IterativeSolverConfig", "max_iterations", 200, RW), ("IterativeSolverConfig", "tolerance", 1e-10, RW),
    ("IterativeSolverConfig", "restart", 30, RW), ("IterativeSolverConfig", "enable_scaling", False, RW),
    ("IterativeSolverConfig", "scaling_floor", 1e-12, RW), ("IterativeSolverConfig", "ilut_drop_tolerance", 1e-4, RW),
    ("IterativeSolverConfig", "ilut_fill_factor", 10.0, RW),
    ("LinearSolverStackConfig", "fallback_order", [], RW), ("LinearSolverStackConfig", "allow_fallback", True, RW),
    ("LinearSolverStackConfig", "auto_select", True, RW), ("LinearSolverStackConfig", "size_threshold", 2000, RW),
    ("LinearSolverStackConfig", "nnz_threshold", 200000, RW),
    ("LinearSolverStackConfig", "diag_min_threshold", 1e-12, RW),
    ("IterationRecord", "iteration", 0, RO), ("IterationRecord", "residual_norm", 0.0, RO),
    ("IterationRecord", "max_voltage_error", 0.0, RO), ("IterationRecord", "max_current_error", 0.0, RO),
    ("IterationRecord", "step_norm", 0.0, RO), ("IterationRecord", "damping", 1.0, RO),
    ("IterationRecord", "converged", False, RO),
    ("VariableConvergence", "index", 0, RO), ("VariableConvergence", "value", 0.0, RO),
    ("VariableConvergence", "delta", 0.0, RO), ("VariableConvergence", "tolerance", 0.0, RO),
    ("VariableConvergence", "normalized_error", 0.0, RO), ("VariableConvergence", "converged", False, RO),
    ("VariableConvergence", "is_voltage", True, RO),
    ("NewtonResult", "iterations", 0, RO), ("NewtonResult", "final_residual", 0.0, RO),
    ("NewtonResult", "final_weighted_error", 0.0, RO), ("NewtonResult", "error_message", "", RO),
    ("GminConfig", "initial_gmin", 0.01, RW), ("GminConfig", "final_gmin", 1e-12, RW),
    ("GminConfig", "reduction_factor", 10.0, RW), ("GminConfig", "max_steps", 20, RW),
    ("GminConfig", "enable_logging", False, RW),
    ("SourceSteppingConfig", "initial_scale", 0.0, RW), ("SourceSteppingConfig", "final_scale", 1.0, RW),
    ("SourceSteppingConfig", "initial_step", 0.25, RW), ("SourceSteppingConfig", "min_step", 0.01, RW),
    ("SourceSteppingConfig", "max_step", 0.5, RW), ("SourceSteppingConfig", "max_steps", 100, RW),
    ("SourceSteppingConfig", "max_failures", 5, RW), ("SourceSteppingConfig", "enable_logging", False, RW),
    ("PseudoTransientConfig", "initial_dt", 1e-9, RW), ("PseudoTransientConfig", "max_dt", 1000.0, RW),
    ("PseudoTransientConfig", "min_dt", 1e-15, RW), ("PseudoTransientConfig", "dt_increase", 2.0, RW),
    ("PseudoTransientConfig", "dt_decrease", 0.5, RW), ("PseudoTransientConfig", "convergence_threshold", 1e-6, RW),
    ("PseudoTransientConfig", "max_iterations", 1000, RW), ("PseudoTransientConfig", "enable_logging", False, RW),
    ("InitializationConfig", "default_voltage", 0.0, RW), ("InitializationConfig", "supply_voltage", 12.0, RW),
    ("InitializationConfig", "diode_forward", 0.7, RW), ("InitializationConfig", "mosfet_threshold", 2.0, RW),
    ("InitializationConfig", "use_zero_init", False, RW), ("InitializationConfig", "use_warm_start", True, RW),
    ("InitializationConfig", "max_random_restarts", 5, RW), ("InitializationConfig", "random_seed", 42, RW),
    ("InitializationConfig", "random_voltage_range", 5.0, RW),
    ("DCConvergenceConfig", "enable_random_restart", True, RW), ("DCConvergenceConfig", "max_strategy_attempts", 3, RW),
    ("DCAnalysisResult", "random_restarts", 0, RO), ("DCAnalysisResult", "total_newton_iterations", 0, RO),
    ("DCAnalysisResult", "success", False, RO), ("DCAnalysisResult", "message", "", RO),
    ("BDFOrderConfig", "min_order", 1, RW), ("BDFOrderConfig", "max_order", 5, RW),
    ("BDFOrderConfig", "initial_order", 1, RW), ("BDFOrderConfig", "order_increase_threshold", 0.5, RW),
    ("BDFOrderConfig", "order_decrease_threshold", 2.0, RW), ("BDFOrderConfig", "steps_before_increase", 3, RW),
    ("BDFOrderConfig", "enable_auto_order", True, RW),
    ("TimestepConfig", "dt_min", 1e-15, RW), ("TimestepConfig", "dt_max", 1e-3, RW),
    ("TimestepConfig", "dt_initial", 1e-9, RW), ("TimestepConfig", "safety_factor", 0.9, RW),
    ("TimestepConfig", "error_tolerance", 1e-4, RW), ("TimestepConfig", "growth_factor", 2.0, RW),
    ("TimestepConfig", "shrink_factor", 0.5, RW), ("TimestepConfig", "max_rejections", 10, RW),
    ("TimestepConfig", "k_p", 0.075, RW), ("TimestepConfig", "k_i", 0.175, RW),
    ("LinearSolverConfig", "pivot_tolerance", 1e-10, RW), ("LinearSolverConfig", "reuse_symbolic", True, RW),
    ("LinearSolverConfig", "detect_pattern_change", True, RW), ("LinearSolverConfig", "deterministic_pivoting", True, RW),
    ("ValidationResult_v2", "test_name", "", RW), ("ValidationResult_v2", "passed", False, RW),
    ("ValidationResult_v2", "max_error", 0.0, RW), ("ValidationResult_v2", "rms_error", 0.0, RW),
    ("ValidationResult_v2", "max_relative_error", 0.0, RW), ("ValidationResult_v2", "mean_error", 0.0, RW),
    ("ValidationResult_v2", "num_points", 0, RW), ("ValidationResult_v2", "error_threshold", 0.001, RW),
    ("BenchmarkTiming", "name", "", RW), ("BenchmarkTiming", "iterations", 0, RW),
    ("BenchmarkResult", "circuit_name", "", RW), ("BenchmarkResult", "num_nodes", 0, RW),
    ("BenchmarkResult", "num_devices", 0, RW), ("BenchmarkResult", "num_timesteps", 0, RW),
    ("BenchmarkResult", "simulation_time", 0.0, RW),
    ("ThermalResult", "times", [], RW), ("ThermalResult", "temperatures", [], RW), ("ThermalResult", "powers", [], RW),
    ("ThermalResult", "T_max", 0.0, RW), ("ThermalResult", "T_avg", 0.0, RW), ("ThermalResult", "t_max", 0.0, RW),
    ("ThermalResult", "exceeded_limit", False, RW), ("ThermalResult", "message", "", RW),
]

# Records of a run's options and results: every property in registration order with its
# value after construction (None: a record-typed property, checked for its class), then
# the methods and static methods.
RECORD = object()
SIMULATION_RECORDS = {
    "AdvancedTimestepConfig": (
        {"dt_min": 1e-15, "dt_max": 1e-3, "dt_initial": 1e-9, "safety_factor": 0.9, "error_tolerance": 1e-4,
         "growth_factor": 2.0, "shrink_factor": 0.5, "max_rejections": 10, "k_p": 0.075, "k_i": 0.175,
         "target_newton_iterations": 5, "min_newton_iterations": 2, "max_newton_iterations": 15,
         "newton_feedback_gain": 0.3, "max_growth_rate": 2.0, "max_shrink_rate": 0.25, "enable_smoothing": True,
         "lte_weight": 0.7, "newton_weight": 0.3},
        ["defaults", "for_switching", "for_power_electronics"]),
    "RichardsonLTEConfig": (
        {"method": tv.TimestepMethod.Richardson, "extrapolation_order": 2, "voltage_tolerance": 1e-3,
         "current_tolerance": 1e-6, "use_weighted_norm": True, "history_depth": 5},
        ["defaults", "step_doubling"]),
    "StiffnessConfig": (
        {"enable": True, "rejection_streak_threshold": 2, "newton_iter_threshold": 40, "newton_streak_threshold": 2,
         "cooldown_steps": 3, "dt_backoff": 0.5, "max_bdf_order": 1, "monitor_conditioning": True,
         "conditioning_error_threshold": 1e-6, "switch_integrator": True, "stiff_integrator": tv.Integrator.BDF1},
        []),
    "PeriodicSteadyStateOptions": (
        {"period": 0.0, "max_iterations": 20, "tolerance": 1e-6, "relaxation": 0.5, "store_last_transient": True},
        []),
    "HarmonicBalanceOptions": (
        {"period": 0.0, "num_samples": 32, "max_iterations": 25, "tolerance": 1e-6, "relaxation": 1.0,
         "initialize_from_transient": True},
        []),
    "SwitchingEnergy": ({"eon": 0.0, "eoff": 0.0, "err": 0.0}, []),
    "SwitchingEnergySurface3D": (
        {"current_axis": [], "voltage_axis": [], "temperature_axis": [], "eon_table": [], "eoff_table": [],
         "err_table": []},
        ["has_eon", "has_eoff", "has_err", "expected_table_size", "valid_shape", "evaluate_eon", "evaluate_eoff",
         "evaluate_err"]),
    "LinearSolverTelemetry": (
        {"total_solve_calls": 0, "total_analyze_calls": 0, "total_factorize_calls": 0, "total_iterations": 0,
         "total_fallbacks": 0, "last_iterations": 0, "last_error": 0.0, "total_analyze_time_seconds": 0.0,
         "total_factorize_time_seconds": 0.0, "total_solve_time_seconds": 0.0, "last_analyze_time_seconds": 0.0,
         "last_factorize_time_seconds": 0.0, "last_solve_time_seconds": 0.0, "last_solver": None,
         "last_preconditioner": None},
        []),
    "SimulationEvent": (
        {"time": 0.0, "type": tv.SimulationEventType.SwitchOn, "component": "", "description": "", "value1": 0.0,
         "value2": 0.0},
        []),
    "FallbackPolicyOptions": (
        {"trace_retries": True, "enable_transient_gmin": True, "gmin_retry_threshold": 2, "gmin_initial": 1e-9,
         "gmin_max": 1e-3, "gmin_growth": 10.0},
        []),
    "ModelRegularizationOptions": (
        {"enable_auto": False, "apply_only_in_recovery": True, "retry_threshold": 2, "max_escalations": 4,
         "escalation_factor": 2.0, "mosfet_kp_max": 8.0, "mosfet_g_off_min": 1e-7, "diode_g_on_max": 300.0,
         "diode_g_off_min": 1e-9, "igbt_g_on_max": 5000.0, "igbt_g_off_min": 1e-9, "switch_g_on_max": 5e5,
         "switch_g_off_min": 1e-9, "vcswitch_g_on_max": 5e5, "vcswitch_g_off_min": 1e-9},
        []),
    "BackendTelemetry": (
        {"requested_backend": "native", "selected_backend": "native", "solver_family": "native",
         "formulation_mode": "native", "runtime_module_count": 0, "runtime_module_order": "",
         "function_evaluations": 0, "jacobian_evaluations": 0, "nonlinear_iterations": 0,
         "nonlinear_convergence_failures": 0, "error_test_failures": 0, "escalation_count": 0,
         "reinitialization_count": 0, "backend_recovery_count": 0, "state_space_primary_steps": 0,
         "dae_fallback_steps": 0, "segment_non_admissible_steps": 0, "segment_model_cache_hits": 0,
         "segment_model_cache_misses": 0, "linear_factor_cache_hits": 0, "linear_factor_cache_misses": 0,
         "linear_factor_cache_invalidations": 0, "linear_factor_cache_last_invalidation_reason": "",
         "reserved_output_samples": 0, "time_series_reallocations": 0, "state_series_reallocations": 0,
         "virtual_channel_reallocations": 0, "equation_assemble_system_calls": 0,
         "equation_assemble_residual_calls": 0, "equation_assemble_system_time_seconds": 0.0,
         "equation_assemble_residual_time_seconds": 0.0, "model_regularization_events": 0,
         "model_regularization_last_changed": 0, "model_regularization_last_intensity": 0.0, "failure_reason": ""},
        []),
    "FallbackTraceEntry": (
        {"step_index": 0, "retry_index": 0, "time": 0.0, "dt": 0.0, "reason": tv.FallbackReasonCode.NewtonFailure,
         "solver_status": tv.SolverStatus.Success, "action": ""},
        []),
    "ThermalCouplingOptions": (
        {"enable": False, "ambient": 25.0, "policy": tv.ThermalCouplingPolicy.LossWithTemperatureScaling,
         "default_rth": 1.0, "default_cth": 0.1},
        []),
    "ThermalDeviceConfig": (
        {"enabled": True, "network_kind": tv.ThermalNetworkKind.SingleRC, "rth": 1.0, "cth": 0.1, "stage_rth": [],
         "stage_cth": [], "temp_init": 25.0, "temp_ref": 25.0, "alpha": 0.004, "shared_sink_id": "",
         "shared_sink_rth": 0.0, "shared_sink_cth": 0.0},
        []),
    "DeviceThermalTelemetry": (
        {"device_name": "", "enabled": False, "final_temperature": 25.0, "peak_temperature": 25.0,
         "average_temperature": 25.0},
        []),
    "ThermalSummary": (
        {"enabled": False, "ambient": 25.0, "max_temperature": 25.0, "device_temperatures": []}, []),
    "ComponentElectrothermalTelemetry": (
        {"component_name": "", "thermal_enabled": False, "conduction": 0.0, "turn_on": 0.0, "turn_off": 0.0,
         "reverse_recovery": 0.0, "total_loss": 0.0, "total_energy": 0.0, "average_power": 0.0, "peak_power": 0.0,
         "final_temperature": 25.0, "peak_temperature": 25.0, "average_temperature": 25.0},
        []),
    "SimulationOptions": (
        {"tstart": 0.0, "tstop": 1e-3, "dt": 1e-6, "dt_min": 1e-12, "dt_max": 1e-3, "newton_options": RECORD,
         "dc_config": RECORD, "linear_solver": RECORD, "adaptive_timestep": True, "step_mode": tv.StepMode.Variable,
         "control_mode": tv.ControlUpdateMode.Auto, "control_sample_time": 0.0,
         "formulation_mode": tv.FormulationMode.ProjectedWrapper, "direct_formulation_fallback": True,
         "timestep_config": RECORD, "lte_config": RECORD, "integrator": tv.Integrator.Trapezoidal,
         "enable_bdf_order_control": False, "bdf_config": RECORD, "stiffness_config": RECORD,
         "enable_periodic_shooting": False, "periodic_options": RECORD, "enable_harmonic_balance": False,
         "harmonic_balance": RECORD, "enable_events": True, "enable_losses": True, "switching_energy": {},
         "switching_energy_surfaces": {}, "thermal": RECORD, "thermal_devices": {}, "gmin_fallback": RECORD,
         "max_step_retries": 6, "fallback_policy": RECORD, "model_regularization": RECORD},
        []),
    "SimulationResult": (
        {"time": [], "states": [], "events": [], "mixed_domain_phase_order": [], "virtual_channels": {},
         "virtual_channel_metadata": {}, "success": True, "final_status": tv.SolverStatus.Success,
         "diagnostic": getattr(tv.SimulationDiagnosticCode, "None"), "message": "", "total_steps": 0,
         "newton_iterations_total": 0, "timestep_rejections": 0, "total_time_seconds": 0.0,
         "linear_solver_telemetry": RECORD, "fallback_trace": [], "backend_telemetry": RECORD,
         "loss_summary": RECORD, "thermal_summary": RECORD, "component_electrothermal": [], "data": []},
        []),
    "PeriodicSteadyStateResult": (
        {"success": False, "iterations": 0, "residual_norm": 0.0,
         "diagnostic": getattr(tv.SimulationDiagnosticCode, "None"), "steady_state": [], "last_cycle": RECORD,
         "message": ""},
        []),
    "HarmonicBalanceResult": (
        {"success": False, "iterations": 0, "residual_norm": 0.0,
         "diagnostic": getattr(tv.SimulationDiagnosticCode, "None"), "solution": [], "sample_times": [],
         "message": ""},
        []),
    "YamlParserOptions": ({"strict": True, "validate_nodes": True}, []),
    "YamlParser": ({"errors": [], "warnings": []}, ["load", "load_string"],
                   ["load", "load_string", "errors", "warnings"]),
}
READ_ONLY = {("SimulationResult", "data"), ("YamlParser", "errors"), ("YamlParser", "warnings")}
# Classes registered by a later step of the registration: their values cannot be read yet.
UNREGISTERED_RECORDS = {("SimulationResult", "loss_summary")}
# The history depth is an unsigned 64-bit count natively; every other int is 32-bit signed.
UNSIGNED_64 = {("RichardsonLTEConfig", "history_depth")}


def check_access(obj, attr, read_only):
    """Assigning a property its own value works, or fails as for a read-only property."""
    current = getattr(obj, attr)
    if read_only:
        with pytest.raises(AttributeError):
            setattr(obj, attr, current)
    else:
        setattr(obj, attr, current)


@pytest.mark.parametrize("name, record", SIMULATION_RECORDS.items())
def test_simulation_record_members(name, record):
    properties, methods, *order = record
    cls = getattr(tv, name)
    members = [member for member in vars(cls) if not member.startswith("_")]
    assert members == (order[0] if order else list(properties) + methods)
    obj = cls()
    for attr, value in properties.items():
        if (name, attr) in UNREGISTERED_RECORDS:
            continue
        current = getattr(obj, attr)
        if value is RECORD:
            assert type(current).__module__ == "tarvex._tarvex", attr
        elif isinstance(value, float):
            assert current == pytest.approx(value, rel=1e-15) and isinstance(current, float), attr
        elif isinstance(current, np.ndarray):
            assert current.tolist() == value, attr
        else:
            assert current == value and type(current) is type(value), attr
        check_access(obj, attr, (name, attr) in READ_ONLY)


@pytest.mark.parametrize("name, record", SIMULATION_RECORDS.items())
def test_integer_and_enumeration_properties_refuse_floats_and_plain_ints(name, record):
    properties = record[0]
    obj = getattr(tv, name)()
    for attr, value in properties.items():
        if (name, attr) in READ_ONLY:
            continue
        if type(value) is int:
            with pytest.raises(TypeError):
                setattr(obj, attr, float(value) + 0.5)
            with pytest.raises(TypeError):
                setattr(obj, attr, 2**64 if (name, attr) in UNSIGNED_64 else 2**31)
            assert getattr(obj, attr) == value, attr
        elif type(value).__module__ == "tarvex._tarvex" and hasattr(type(value), "__members__"):
            with pytest.raises(TypeError):
                setattr(obj, attr, int(value))
            assert getattr(obj, attr) == value, attr


SIMULATOR_METHOD_DOCS = {
    "dc_operating_point": ["Solve the DC operating point"],
    "run_transient": ["Run transient simulation from computed DC initial state",
                      "Run transient simulation with explicit initial state"],
    "run_periodic_shooting": ["Run periodic steady-state using shooting method\n",
                              "Run periodic steady-state using shooting method with explicit initial state"],
    "run_harmonic_balance": ["Run harmonic balance solver", "Run harmonic balance with explicit initial state"],
}


def test_simulator_members():
    members = [member for member in vars(tv.Simulator) if not member.startswith("_")]
    assert members == ["dc_operating_point", "run_transient", "run_periodic_shooting", "run_harmonic_balance",
                       "set_switching_energy", "set_switching_energy_surface", "options"]
    for method, docs in SIMULATOR_METHOD_DOCS.items():
        for doc in docs:
            assert doc in getattr(tv.Simulator, method).__doc__, method
    assert tv.Simulator.options.__doc__ == "Get or set simulation options"
    assert "x0" in tv.Simulator.run_transient.__doc__ and "device_name" in tv.Simulator.set_switching_energy.__doc__


def test_method_docstrings_of_the_parser():
    assert "Parse YAML netlist file and return (Circuit, SimulationOptions)" in tv.YamlParser.load.__doc__
    assert "Parse YAML netlist string and return (Circuit, SimulationOptions)" in tv.YamlParser.load_string.__doc__
    assert "\n    Compute DC operating point with automatic convergence aids.\n\n" in tv.dc_operating_point.__doc__
    assert "DCAnalysisResult with solution and convergence info\n    " in tv.dc_operating_point.__doc__
    assert not hasattr(tv.AdvancedTimestepConfig, "conservative")
    assert not issubclass(tv.AdvancedTimestepConfig, tv.TimestepConfig)


CIRCUIT_METHOD_DOCS = {
    "add_node": "Add a named node and return its index", "get_node": "Get node index by name (-1 for ground)",
    "ground": "Get ground node index", "num_nodes": "Number of non-ground nodes",
    "num_branches": "Number of branch currents (for VS, inductors)", "system_size": "Total system size (nodes + branches)",
    "node_name": "Get node name by index", "node_names": "Get all node names",
    "signal_names": "Get signal names in state-vector order",
    "initial_state": "Build initial state vector from device initial conditions",
    "add_resistor": "Add resistor between nodes n1 and n2", "add_capacitor": "Add capacitor between nodes n1 and n2",
    "add_snubber_rc": "Add RC snubber (parallel R-C) between nodes n1 and n2",
    "add_inductor": "Add inductor between nodes n1 and n2", "add_voltage_source": "Add voltage source from npos to nneg",
    "add_current_source": "Add current source from npos to nneg", "add_diode": "Add ideal diode from anode to cathode",
    "add_switch": "Add controllable switch between n1 and n2",
    "add_vcswitch": "Add voltage-controlled switch: ON when V(ctrl) > v_threshold. Ideal for PWM-driven converters "
                    "only when a driver sets it (bind_switch_driver): through ctrl its conductance is g_off + "
                    "(g_on - g_off) * (1 + tanh(2 * (V(ctrl) - v_threshold))) / 2, still 4.5e-5 * g_on 2.5 V below "
                    "v_threshold and near g_off only 7.5 V below.",
    "add_mosfet": "Add MOSFET with gate, drain, source nodes", "add_igbt": "Add IGBT with gate, collector, emitter nodes",
    "add_transformer": "Add ideal transformer with turns ratio N:1 (p1,p2=primary, s1,s2=secondary)",
    "add_pulse_voltage_source": "Add pulse voltage source", "set_pwm_duty": "Set fixed duty cycle for PWM source",
    "set_pwm_duty_callback": "Set duty cycle callback for PWM source",
    "clear_pwm_duty_callback": "Clear duty callback, use fixed duty",
    "get_pwm_state": "Get PWM state (ON/OFF) at current time", "set_current_time": "Set current simulation time",
    "current_time": "Get current simulation time", "has_time_varying": "Check if circuit has time-varying sources",
    "bind_switch_driver": "Bind pulse/PWM voltage source output to a target switch-like component",
    "num_devices": "Number of devices in circuit",
    "add_virtual_component": "Add mixed-domain virtual component (control/instrumentation/routing)",
    "num_virtual_components": "Number of virtual components in circuit",
    "virtual_components": "Get virtual component descriptors", "virtual_component_names": "Get virtual component names",
    "virtual_channel_metadata": "Get metadata for channels produced by virtual components",
    "mixed_domain_phase_order": "Get deterministic mixed-domain execution phase order",
    "execute_mixed_domain_step": "Execute mixed-domain scheduler for one state sample",
    "evaluate_virtual_signals": "Evaluate probe-style virtual signals for a state vector",
    "apply_numerical_regularization": "Clamp overly-ideal nonlinear parameters for convergence fallback",
    "set_switch_state": "Set switch state by name", "set_timestep": "Set timestep for dynamic elements",
    "timestep": "Get current timestep", "has_nonlinear": "Check if circuit has nonlinear devices",
    "assemble_dc": "Assemble G matrix and b vector for DC analysis",
    "assemble_jacobian": "Assemble Jacobian J and residual f for Newton iteration",
}


def test_registration_order():
    registered = [name for name, value in vars(tv).items() if isinstance(value, type) or callable(value)]
    assert [name for name in registered if name in REGISTRATION_ORDER] == REGISTRATION_ORDER
    # The order covers the whole module: 98 classes, 18 enumerations, 17 function names.
    public = [name for name in registered if not name.startswith("_")]
    assert sorted(public) == sorted(REGISTRATION_ORDER)
    types = [name for name in public if isinstance(getattr(tv, name), type)]
    enums = [name for name in types if hasattr(getattr(tv, name), "__members__")]
    classes = [name for name in types if name not in enums]
    functions = [name for name in public if name not in types]
    assert (len(classes), len(enums), len(functions)) == (98, 18, 17)


# Public members of a class in registration order: methods listed before a record's
# attributes come first.
CLASS_MEMBER_ORDER = {
    "Tolerances": ["defaults", "voltage_abstol", "voltage_reltol", "current_abstol", "current_reltol",
                   "residual_tol"],
    "GminConfig": ["required_steps", "initial_gmin", "final_gmin", "reduction_factor", "max_steps", "enable_logging"],
    "NewtonResult": ["success", "solution", "status", "iterations", "final_residual", "final_weighted_error",
                     "history", "variable_convergence", "error_message"],
    "TimestepConfig": ["dt_min", "dt_max", "dt_initial", "safety_factor", "error_tolerance", "growth_factor",
                       "shrink_factor", "max_rejections", "k_p", "k_i", "defaults", "conservative", "aggressive"],
    "RCAnalytical": ["tau", "voltage", "current", "waveform"],
    "RLAnalytical": ["tau", "I_final", "current", "voltage_R", "voltage_L", "waveform"],
    "RLCAnalytical": ["omega_0", "zeta", "alpha", "damping_type", "damping", "voltage", "current", "waveform"],
    "ValidationResult_v2": ["test_name", "passed", "max_error", "rms_error", "max_relative_error", "mean_error",
                            "num_points", "error_threshold", "to_string"],
    "BenchmarkTiming": ["name", "iterations", "average_ms", "min_ms", "max_ms", "total_ms"],
    "BenchmarkResult": ["circuit_name", "num_nodes", "num_devices", "num_timesteps", "timing", "simulation_time",
                        "timesteps_per_second", "to_string"],
    "FosterStage": ["Rth", "tau", "Cth", "Zth", "delta_T"],
    "FosterNetwork": ["add_stage", "num_stages", "stage", "total_Rth", "Zth", "delta_T", "delta_T_ss", "Zth_curve",
                      "name", "stages"],
    "CauerStage": ["Rth", "Cth", "tau"],
    "CauerNetwork": ["add_stage", "num_stages", "stage", "total_Rth", "total_Cth", "delta_T_ss", "name", "stages"],
    "ThermalSimulator": ["reset", "set_ambient", "ambient", "junction_temperature", "Tj", "time", "network", "step",
                         "steady_state_temperature", "simulate", "Zth_curve", "stage_temperatures"],
    "ThermalLimitMonitor": ["check", "is_ok", "is_warning", "is_exceeded", "T_warning", "T_max", "set_limits"],
    "ThermalResult": ["times", "temperatures", "powers", "T_max", "T_avg", "t_max", "exceeded_limit", "message",
                      "compute_stats"],
    "MOSFETLossParams": ["Rds_on", "Rds_on_tc", "Qg", "Eon_25C", "Eoff_25C", "I_ref", "V_ref", "T_ref", "Esw_tc",
                         "Rds_on_at_T"],
    "IGBTLossParams": ["Vce_sat", "Rce", "Vce_tc", "Eon_25C", "Eoff_25C", "I_ref", "V_ref", "T_ref", "Esw_tc",
                       "Vce_sat_at_T"],
    "DiodeLossParams": ["Vf", "Rd", "Vf_tc", "Qrr", "trr", "Irr_factor", "Err_factor", "T_ref", "Vf_at_T", "Err"],
    "ConductionLoss": ["resistor", "mosfet", "igbt", "diode"],
    "SwitchingLoss": ["mosfet_Eon", "mosfet_Eoff", "mosfet_total", "mosfet_power", "igbt_Eon", "igbt_Eoff",
                      "igbt_total", "igbt_power", "diode_Err", "diode_power"],
    "LossBreakdown": ["conduction", "turn_on", "turn_off", "reverse_recovery", "total", "switching"],
    "LossAccumulator": ["reset", "add_sample", "add_switching_event", "total_energy", "conduction_energy",
                        "switching_energy", "average_power", "average_conduction_power", "average_switching_power",
                        "duration", "num_samples"],
    "EfficiencyCalculator": ["from_power", "from_losses", "losses_from_efficiency", "input_power"],
    "LossResult": ["device_name", "breakdown", "total_energy", "average_power", "peak_power", "rms_current",
                   "avg_current", "efficiency_contribution", "power_waveform", "times", "compute_stats"],
    "SystemLossSummary": ["device_losses", "total_loss", "total_conduction", "total_switching", "input_power",
                          "output_power", "efficiency", "compute_totals"],
}


@pytest.mark.parametrize("name, members", CLASS_MEMBER_ORDER.items())
def test_class_member_order(name, members):
    assert [member for member in vars(getattr(tv, name)) if not member.startswith("_")] == members


@pytest.mark.parametrize("name, doc", CLASS_DOCS.items())
def test_class_docstrings(name, doc):
    cls = getattr(tv, name)
    assert cls.__doc__ == doc
    assert hasattr(cls, "_pybind11_conduit_v1_")
    assert cls.__bases__ == (cls.__base__,) and cls.__base__.__name__ == "pybind11_object"


@pytest.mark.parametrize("cls, attr, value, access", ATTRIBUTES)
def test_attribute_defaults_and_access(cls, attr, value, access):
    obj = getattr(tv, cls)()
    assert getattr(obj, attr) == value
    check_access(obj, attr, access == RO)


@pytest.mark.parametrize("method, doc", CIRCUIT_METHOD_DOCS.items())
def test_circuit_method_docstrings(method, doc):
    assert doc in getattr(tv.Circuit, method).__doc__


def test_overloaded_circuit_builders_carry_both_docstrings():
    assert "Add PWM voltage source from npos to nneg" in tv.Circuit.add_pwm_voltage_source.__doc__
    assert "Add PWM voltage source with simple parameters" in tv.Circuit.add_pwm_voltage_source.__doc__
    assert "Add sinusoidal voltage source with simple parameters" in tv.Circuit.add_sine_voltage_source.__doc__


def test_module_function_docstrings():
    assert "\n    Solve circuit DC operating point using Newton-Raphson.\n\n    Args:\n" in tv.solve_dc.__doc__
    assert "Newton-Raphson with zero initial guess." in tv.solve_dc.__doc__
    assert "Detect CPU SIMD capability level" in tv.detect_simd_level.__doc__
    assert "Get SIMD vector width for current CPU level" in tv.simd_vector_width.__doc__
    assert "Return compiled backend capabilities (KLU/HYPRE)." in tv.backend_capabilities.__doc__
    assert "Convert SolverStatus to string" in tv.solver_status_to_string.__doc__
    assert tv.NewtonOptions.max_voltage_step.__doc__ == "Max voltage change per iteration [V] (default: 5.0)"
    assert tv.MOSFETParams.vth.__doc__ == "Threshold voltage (V)"


def test_keyword_names_for_unnamed_arguments_are_refused():
    with pytest.raises(TypeError):
        tv.IdealSwitch().set_state(state=True)
    with pytest.raises(TypeError):
        tv.Inductor(1e-3).set_timestep(dt=1e-6)


def signatures(fn):
    """Parameter lists of the generated signature lines, one per overload: "name" or "name=default"."""
    lines = [line for line in fn.__doc__.split("\n") if "(" in line and ") -> " in line]
    lines = [line.split(". ", 1)[1] if line[:1].isdigit() else line for line in lines if "*args" not in line]
    result = []
    for line in lines:
        inner = line[line.index("(") + 1:line.rindex(") -> ")]
        params, depth, current = [], 0, ""
        for ch in inner + ",":
            depth += ch in "[(" and 1 or ch in "])" and -1 or 0
            if ch == "," and depth == 0:
                params.append(current.strip())
                current = ""
            else:
                current += ch
        named = []
        for p in filter(None, params):
            name, _, rest = p.partition(": ")
            default = rest.partition(" = ")[2]
            if name != "self":
                named.append(f"{name}={default}" if default else name)
        result.append(named)
    return result


def own_docstring(fn):
    """The docstring after the signature lines, or None when the record carries none."""
    text = fn.__doc__
    last_signature_end = text.rindex(") -> ")
    tail = text[text.index("\n", last_signature_end) + 1:]
    return tail[1:-1] if tail.startswith("\n") else None


# (owner, member, parameters per overload, docstring of the function record or None)
CALLABLES = [
    ("RCAnalytical", "__init__", [["R", "C", "V_initial", "V_final"]], None),
    ("RCAnalytical", "tau", [[]], None), ("RCAnalytical", "voltage", [["t"]], None),
    ("RCAnalytical", "current", [["t"]], None), ("RCAnalytical", "waveform", [["t_start", "t_end", "dt"]], None),
    ("RLAnalytical", "__init__", [["R", "L", "V_source", "I_initial"]], None),
    ("RLAnalytical", "I_final", [[]], None), ("RLAnalytical", "voltage_R", [["t"]], None),
    ("RLAnalytical", "voltage_L", [["t"]], None), ("RLAnalytical", "waveform", [["t_start", "t_end", "dt"]], None),
    ("RLCAnalytical", "__init__", [["R", "L", "C", "V_source", "V_initial", "I_initial"]], None),
    ("RLCAnalytical", "damping", [[]], None), ("RLCAnalytical", "current", [["t"]], None),
    ("ValidationResult_v2", "__init__", [[]], None), ("ValidationResult_v2", "to_string", [[]], None),
    (None, "compare_waveforms", [["name", "simulated", "analytical", "threshold=0.001"]],
     "Compare simulated vs analytical waveforms"),
    (None, "export_validation_csv", [["results"]], "Export validation results to CSV"),
    (None, "export_validation_json", [["results"]], "Export validation results to JSON"),
    ("BenchmarkTiming", "min_ms", [[]], None), ("BenchmarkResult", "timesteps_per_second", [[]], None),
    (None, "export_benchmark_csv", [["results"]], "Export benchmark results to CSV"),
    (None, "export_benchmark_json", [["results"]], "Export benchmark results to JSON"),
    ("FosterStage", "__init__", [["Rth", "tau"]], None),
    ("FosterStage", "Cth", [[]], "Compute thermal capacitance from Rth and tau"),
    ("FosterStage", "Zth", [["t"]], "Thermal impedance at time t for step power"),
    ("FosterStage", "delta_T", [["P", "t"]], "Temperature rise for constant power P at time t"),
    ("FosterNetwork", "__init__", [[], ["stages", "name=''"], ["Rth_values", "tau_values", "name=''"]],
     "Create from Rth and tau vectors"),
    ("FosterNetwork", "add_stage", [["Rth", "tau"]], "Add a stage"),
    ("FosterNetwork", "num_stages", [[]], "Number of stages"),
    ("FosterNetwork", "stage", [["i"]], "Get stage by index"),
    ("FosterNetwork", "total_Rth", [[]], "Total thermal resistance (steady-state)"),
    ("FosterNetwork", "Zth", [["t"]], "Thermal impedance at time t"),
    ("FosterNetwork", "delta_T_ss", [["P"]], "Steady-state temperature rise for power P"),
    ("FosterNetwork", "Zth_curve", [["t_start", "t_end", "num_points"]], "Generate Zth(t) curve"),
    ("FosterNetwork", "name", [[]], None), ("FosterNetwork", "stages", [[]], "Get all stages"),
    ("CauerStage", "__init__", [["Rth", "Cth"]], None),
    ("CauerStage", "tau", [[]], "Time constant of this layer"),
    ("CauerNetwork", "__init__", [[], ["stages", "name=''"], ["Rth_values", "Cth_values", "name=''"]],
     "Create from Rth and Cth vectors"),
    ("CauerNetwork", "add_stage", [["Rth", "Cth"]], "Add a stage (layer)"),
    ("CauerNetwork", "stage", [["i"]], "Get stage by index (0 = junction side)"),
    ("CauerNetwork", "total_Cth", [[]], "Total thermal capacitance"), ("CauerNetwork", "name", [[]], None),
    ("ThermalSimulator", "__init__", [["network", "T_ambient=25.0"]],
     "Create simulator with Foster network and ambient temperature"),
    ("ThermalSimulator", "reset", [[]], "Reset to ambient temperature"),
    ("ThermalSimulator", "set_ambient", [["T_amb"]], "Set ambient temperature"),
    ("ThermalSimulator", "Tj", [[]], "Alias for junction_temperature"),
    ("ThermalSimulator", "network", [[]], "Get thermal network"),
    ("ThermalSimulator", "step", [["power", "dt"]], "Step simulation with constant power for duration dt"),
    ("ThermalSimulator", "simulate", [["times", "powers"]],
     "Run simulation for power waveform, returns temperature waveform"),
    ("ThermalSimulator", "Zth_curve", [["t_end", "num_points", "P_step=1.0"]], "Compute Zth(t) step response curve"),
    ("ThermalSimulator", "stage_temperatures", [[]], "Get per-stage temperature rises"),
    ("ThermalLimitMonitor", "__init__", [["T_warning=125.0", "T_max=150.0"]], "Create monitor with temperature limits"),
    ("ThermalLimitMonitor", "check", [["Tj"]], "Check temperature and return status: 0=OK, 1=warning, 2=exceeded"),
    ("ThermalLimitMonitor", "set_limits", [["T_warn", "T_max"]], "Set thresholds"),
    ("ThermalResult", "compute_stats", [[]], "Compute statistics from waveforms"),
    (None, "create_from_datasheet_4param",
     [["R1", "tau1", "R2", "tau2", "R3", "tau3", "R4", "tau4", "name=''"]],
     "Create Foster network from 4-parameter datasheet model"),
    (None, "create_simple_thermal_model", [["Rth_ja", "tau=1.0", "name=''"]], "Create simple single-stage thermal model"),
    ("MOSFETLossParams", "__init__", [[]], None),
    ("MOSFETLossParams", "Rds_on_at_T", [["T"]], "Calculate Rds_on at temperature T"),
    ("DiodeLossParams", "Err", [["If", "Vr", "T"]], "Calculate reverse recovery energy"),
    ("ConductionLoss", "resistor", [["I", "R"]], "Resistor conduction loss: P = I² * R"),
    ("ConductionLoss", "igbt", [["I", "params", "T"]], "IGBT conduction loss: P = Vce_sat * I + Rce * I²"),
    ("SwitchingLoss", "mosfet_power", [["I", "V", "T", "f_sw", "params"]], "MOSFET switching power at frequency f_sw"),
    ("SwitchingLoss", "diode_Err", [["If", "Vr", "T", "params"]], "Diode reverse recovery energy"),
    ("LossAccumulator", "add_sample", [["P_cond", "dt"]], "Add instantaneous power sample"),
    ("LossAccumulator", "num_samples", [[]], "Get number of samples"),
    ("EfficiencyCalculator", "losses_from_efficiency", [["eta", "P_out"]],
     "Calculate losses from efficiency and output power"),
    ("LossResult", "compute_stats", [[]], None), ("SystemLossSummary", "compute_totals", [[]], None),
]


@pytest.mark.parametrize("owner, member, params, doc", CALLABLES)
def test_callable_signatures_and_docstrings(owner, member, params, doc):
    fn = getattr(getattr(tv, owner) if owner else tv, member)
    assert signatures(fn) == params
    assert own_docstring(fn) == doc


def overloads(fn):
    """Per overload: its parameter names (a class-typed default shown as "record") and its
    own docstring."""
    parts = re.split(r"\n\d+\. (?=" + fn.__name__ + r"\()", fn.__doc__)[1:]
    result = []
    for part in parts:
        signature, _, doc = part.partition("\n")
        names = signatures(SimpleNamespace(__doc__=signature))[0]
        result.append(([n.split("=")[0] + "=record" if "object at" in n else n for n in names], doc[1:-1]))
    return result


TRANSIENT_HEAD = ["circuit", "t_start", "t_stop", "dt"]
RECORDS = ["newton_options=record", "linear_solver=record"]
STREAMING_TAIL = ["data_callback=None", "progress_callback=None", "cancel_check=None", "emit_interval=100"]
SHARED_BUFFERS = ["time_buffer", "states_buffer", "status_buffer", "cancel_check=None", "cancel_check_interval=1000"]
TRANSIENT_FUNCTIONS = [
    ("run_transient", [TRANSIENT_HEAD + ["x0"] + RECORDS, TRANSIENT_HEAD + RECORDS],
     ["\n    Run transient simulation (simplified API).\n",
      "Run transient simulation from the DC operating point the simulator computes"]),
    ("run_transient_streaming", [TRANSIENT_HEAD + ["x0"] + RECORDS + STREAMING_TAIL,
                                 TRANSIENT_HEAD + RECORDS + STREAMING_TAIL],
     ["\n    Run transient simulation with streaming callbacks for real-time GUI updates.\n",
      "Run streaming transient with zero initial state"]),
    ("run_transient_shared", [TRANSIENT_HEAD + ["x0"] + RECORDS + SHARED_BUFFERS,
                              TRANSIENT_HEAD + ["x0", RECORDS[0]] + SHARED_BUFFERS],
     ["\n    Run transient simulation with shared memory buffers for zero-copy real-time display.\n",
      "Run transient shared with default linear solver"]),
]


@pytest.mark.parametrize("name, params, docs", TRANSIENT_FUNCTIONS)
def test_transient_function_overloads(name, params, docs):
    found = overloads(getattr(tv, name))
    assert [names for names, _ in found] == params
    for (_, doc), expected in zip(found, docs):
        assert doc.startswith(expected) if expected.startswith("\n") else doc == expected


# (class, property, docstring or None)
PROPERTY_DOCS = [
    ("ValidationResult_v2", "test_name", None), ("BenchmarkResult", "timing", None),
    ("FosterStage", "Rth", "Thermal resistance (K/W)"), ("FosterStage", "tau", "Time constant (s)"),
    ("CauerStage", "Cth", "Thermal capacitance (J/K)"), ("ThermalResult", "times", "Time points"),
    ("ThermalResult", "exceeded_limit", "True if T_max was exceeded"), ("ThermalResult", "message", None),
    ("MOSFETLossParams", "Rds_on", "On-state resistance at 25C (Ω)"),
    ("MOSFETLossParams", "Esw_tc", "Switching energy temp coefficient (1/K)"),
    ("IGBTLossParams", "Rce", "Collector-emitter resistance (Ω)"),
    ("DiodeLossParams", "Irr_factor", "Irr as fraction of If"), ("DiodeLossParams", "Err_factor", "Err factor"),
    ("LossBreakdown", "reverse_recovery", "Diode reverse recovery loss (W)"),
    ("LossResult", "breakdown", None), ("SystemLossSummary", "device_losses", None),
    ("TransientResult", "time", None), ("TransientResult", "states", None), ("TransientResult", "success", None),
    ("TransientResult", "message", None),
]


@pytest.mark.parametrize("cls, name, doc", PROPERTY_DOCS)
def test_property_docstrings(cls, name, doc):
    assert (vars(getattr(tv, cls))[name].__doc__ or None) == doc


# Docstrings of several lines, with their lengths in characters.
LONG_DOCS = [
    (tv.FosterNetwork.__doc__, 494, "Foster thermal network representation.\n\n        Total: Zth(t)",
     '            network = FosterNetwork(stages, "IGBT")\n        '),
    (tv.CauerNetwork.__doc__, 206, "Cauer thermal network representation (ladder network).\n\n        Physically",
     "(e.g., junction-to-case, case-to-heatsink, heatsink-to-ambient).\n        "),
    (tv.ThermalSimulator.__doc__, 653, "Thermal simulator using Foster network model.\n\n        Simulates",
     '            print(f"Tj = {sim.Tj()}C")\n\n            # Or simulate power waveform\n'
     "            times = [0.0, 0.001, 0.002, 0.003]\n            powers = [0.0, 100.0, 100.0, 0.0]\n"
     "            temps = sim.simulate(times, powers)\n        "),
    (own_docstring(tv.create_mosfet_thermal_model), 322,
     "Create a typical 3-stage Foster network for MOSFET.\n\n           Args:\n               Rth_jc:",
     "               name: Optional name for the network\n           "),
]


@pytest.mark.parametrize("doc, length, head, tail", LONG_DOCS)
def test_long_docstrings(doc, length, head, tail):
    assert len(doc) == length and doc.startswith(head) and doc.endswith(tail)


def test_mosfet_thermal_model_signature():
    assert signatures(tv.create_mosfet_thermal_model) == [["Rth_jc", "Rth_cs", "Rth_sa", "name=''"]]


@pytest.mark.parametrize("cls", ["ConductionLoss", "SwitchingLoss", "EfficiencyCalculator"])
def test_calculators_hold_static_methods_only(cls):
    members = {n: v for n, v in vars(getattr(tv, cls)).items() if not n.startswith("_")}
    assert members and all(isinstance(v, staticmethod) for v in members.values())


def test_version_is_set_last():
    assert tv.__version__ == "2.0.0"
    assert list(vars(tv))[-1] == "__version__"
