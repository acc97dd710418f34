#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvex/simulation/simulation_enums.hpp"
#include "tarvex/simulation/losses/switching_energy.hpp"
#include "tarvex/simulation/stepping/timestep_config.hpp"
#include "tarvex/solvers/dc/dc_config.hpp"
#include "tarvex/solvers/linear/linear_solver_config.hpp"
#include "tarvex/solvers/newton/newton_options.hpp"

namespace tarvex::v1 {

struct PeriodicSteadyStateOptions {
    double period = 0.0;  // s
    int max_iterations = 20;
    double tolerance = 1e-6;
    double relaxation = 0.5;
    bool store_last_transient = true;
};

struct HarmonicBalanceOptions {
    double period = 0.0;  // s
    int num_samples = 32;
    int max_iterations = 25;
    double tolerance = 1e-6;
    double relaxation = 1.0;
    bool initialize_from_transient = true;
};

struct ThermalCouplingOptions {
    bool enable = false;
    double ambient = 25.0;  // degrees Celsius
    ThermalCouplingPolicy policy = ThermalCouplingPolicy::LossWithTemperatureScaling;
    double default_rth = 1.0;  // K/W
    double default_cth = 0.1;  // J/K
};

struct ThermalDeviceConfig {
    bool enabled = true;
    ThermalNetworkKind network_kind = ThermalNetworkKind::SingleRC;
    double rth = 1.0;
    double cth = 0.1;
    std::vector<double> stage_rth;
    std::vector<double> stage_cth;
    double temp_init = 25.0;
    double temp_ref = 25.0;
    double alpha = 0.004;  // 1/K
    std::string shared_sink_id;
    double shared_sink_rth = 0.0;
    double shared_sink_cth = 0.0;
};

// The temperatures the thermal model holds, in degrees Celsius. It adds and subtracts two
// of them (a rise over the ambient, the trapezoid of a time average), so a starting
// temperature or an ambient beyond this would overflow within the run; each is refused where
// it is set.
inline constexpr double max_thermal_temperature = 1e300;
// What a message says of a temperature beyond them.
inline constexpr const char* thermal_temperature_rule =
    "must be within [-1e300, 1e300], the temperatures the thermal model holds";

inline bool holds_thermal_temperature(double celsius) { return std::abs(celsius) <= max_thermal_temperature; }

struct FallbackPolicyOptions {
    bool trace_retries = true;
    bool enable_transient_gmin = true;
    int gmin_retry_threshold = 2;
    double gmin_initial = 1e-9;  // S
    double gmin_max = 1e-3;      // S
    double gmin_growth = 10.0;
};

// Bounds of the circuit's numerical regularisation, applied during recovery.
struct ModelRegularizationOptions {
    bool enable_auto = false;
    bool apply_only_in_recovery = true;
    int retry_threshold = 2;
    int max_escalations = 4;
    double escalation_factor = 2.0;
    double mosfet_kp_max = 8.0;
    double mosfet_g_off_min = 1e-7;
    double diode_g_on_max = 300.0;
    double diode_g_off_min = 1e-9;
    double igbt_g_on_max = 5000.0;
    double igbt_g_off_min = 1e-9;
    double switch_g_on_max = 5e5;
    double switch_g_off_min = 1e-9;
    double vcswitch_g_on_max = 5e5;
    double vcswitch_g_off_min = 1e-9;
};

// Everything one analysis of a Simulator needs; the default constructor holds every default.
struct SimulationOptions {
    double tstart = 0.0;
    double tstop = 1e-3;
    double dt = 1e-6;
    double dt_min = 1e-12;
    double dt_max = 1e-3;
    NewtonOptions newton_options;
    DCConvergenceConfig dc_config;
    LinearSolverStackConfig linear_solver;
    bool adaptive_timestep = true;
    TransientStepMode step_mode = TransientStepMode::Variable;
    bool step_mode_explicit = false;  // true when step_mode was assigned last
    ControlUpdateMode control_mode = ControlUpdateMode::Auto;
    double control_sample_time = 0.0;
    AdvancedTimestepConfig timestep_config = AdvancedTimestepConfig::for_power_electronics();
    RichardsonLTEConfig lte_config;
    FormulationMode formulation_mode = FormulationMode::ProjectedWrapper;
    bool direct_formulation_fallback = true;
    Integrator integrator = Integrator::Trapezoidal;
    bool enable_bdf_order_control = false;
    BDFOrderConfig bdf_config;
    StiffnessConfig stiffness_config;
    bool enable_periodic_shooting = false;
    PeriodicSteadyStateOptions periodic_options;
    bool enable_harmonic_balance = false;
    HarmonicBalanceOptions harmonic_balance;
    bool enable_events = true;
    bool enable_losses = true;
    std::unordered_map<std::string, SwitchingEnergy> switching_energy;
    std::unordered_map<std::string, SwitchingEnergySurface3D> switching_energy_surfaces;
    ThermalCouplingOptions thermal;
    std::unordered_map<std::string, ThermalDeviceConfig> thermal_devices;
    GminConfig gmin_fallback;
    int max_step_retries = 6;
    FallbackPolicyOptions fallback_policy;
    ModelRegularizationOptions model_regularization;

    // The two writers that keep step_mode, adaptive_timestep and step_mode_explicit consistent.
    void set_step_mode(TransientStepMode mode) {
        step_mode = mode;
        step_mode_explicit = true;
        adaptive_timestep = mode == TransientStepMode::Variable;
    }
    void set_adaptive_timestep(bool adaptive) {
        adaptive_timestep = adaptive;
        step_mode = adaptive ? TransientStepMode::Variable : TransientStepMode::Fixed;
        step_mode_explicit = false;
    }
    // Variable stepping wanted, before the transient loop's own conditions.
    bool variable_step_requested() const {
        return step_mode_explicit ? step_mode == TransientStepMode::Variable : adaptive_timestep;
    }
};

// Whether a run of these options steps variably: an explicit Variable step mode, or an
// adaptive request whose step bounds leave room to vary (dt_max and dt_min apart by more
// than round-off).
inline bool variable_stepping_in_effect(const SimulationOptions& options) {
    if (options.step_mode_explicit) {
        return options.step_mode == TransientStepMode::Variable;
    }
    return options.adaptive_timestep &&
           std::abs(options.dt_max - options.dt_min) >
               1e-12 * std::max({std::abs(options.dt), 1.0, std::abs(options.dt_max)});
}

// Whether BDF order control picks the run's companions. It picks the order from the error of
// variable steps; a run of fixed steps judges none, so it keeps the integrator asked for
// rather than the order control's first order throughout.
inline bool order_control_in_effect(const SimulationOptions& options) {
    return options.enable_bdf_order_control && variable_stepping_in_effect(options);
}

}  // namespace tarvex::v1
