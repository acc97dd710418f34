/*
 * Tunes a run's options for circuits that switch. adapt_options_to_circuit counts switches,
 * diodes, PWM generators and switching controls. When the options are valid, fallback is allowed
 * and any switch, PWM generator or switching control exists, it applies the profile: variable-step
 * gains and bounds, TR-BDF2 for trapezoidal, and harder retry, stiffness, gmin, Newton and
 * linear-solver settings. An explicit step mode is set before and after, so it wins over the
 * profile's adaptive stepping. The derived control sample period always goes to the circuit.
 */
#include "tarvex/simulation/stepping/switching_profile.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <variant>

#include "tarvex/core/device_roles.hpp"
#include "tarvex/simulation/option_checks.hpp"
#include "tarvex/solvers/newton/newton_hardening.hpp"

namespace tarvex::v1 {

namespace {

// Exact, case-sensitive type names; a pwm_generator counts here as well as among PWM generators.
bool is_switching_control(std::string_view type) {
    return type == "relay" || type == "hysteresis" || type == "comparator" || type == "pwm_generator" ||
           type == "pi_controller" || type == "pid_controller" || type == "state_machine";
}

// |a - b| small against the larger of a, b and 1: the test for "left at its default".
bool equals_default(double value, double default_value) {
    // With a scale of at least 1 the test is absolute for small defaults: against 1e-12 a value of
    // 0 also passes.
    return std::abs(value - default_value) <=
           1e-12 * std::max(std::max(std::abs(value), 1.0), default_value);
}

void apply_variable_step_settings(SimulationOptions& options, const SwitchingCensus& census) {
    options.adaptive_timestep = true;
    set_switching_step_control(options);
    AdvancedTimestepConfig& tc = options.timestep_config;
    tc.dt_initial = options.dt;
    // Example: dt 1e-6 gives dt_max max(2e-5, 1e-4) = 1e-4 and, at the default floor, dt_min
    // 1e-12.
    tc.dt_max = std::max(20.0 * options.dt, 1e-4);
    tc.dt_min = std::max(options.dt_min, 1e-12);
    // A floor above the nominal ceiling lifts it, keeping the bounds in order.
    tc.dt_max = std::max(tc.dt_max, tc.dt_min);
    tc.error_tolerance = 1e-3;

    // With no switch (PWM generators or controls alone) the controller keeps these bounds and the
    // options' dt_min and dt_max stay as given.
    if (census.switches < 1) {
        return;
    }
    // Step bounds the user left at their defaults follow the nominal step of a switching run.
    if (equals_default(options.dt_max, 1e-3)) {
        // Continuing, dt 1e-6 with dt_min 1e-12 sets dt_max to 1e-6.
        options.dt_max = std::max(options.dt, options.dt_min);
    }
    // The floor follows the step taken: a ceiling below dt lowers it too, else the floor would
    // meet the ceiling in fixed steps of dt.
    if (equals_default(options.dt_min, 1e-12)) {
        // Then dt_min becomes max(1e-12, 0.005 * 1e-6) = 5e-9.
        options.dt_min = std::max(options.dt_min, 0.005 * std::min(options.dt, options.dt_max));
    }
    // A user's floor above the ceiling is lowered to it.
    if (options.dt_min > options.dt_max) {
        options.dt_min = options.dt_max;
    }
    tc.dt_min = std::max(tc.dt_min, options.dt_min);
    // The controller's floor never drops below the options'; the example gives 5e-9 and a ceiling
    // of min(1e-6, 1e-4) = 1e-6.
    tc.dt_max = std::max(std::min(options.dt_max, tc.dt_max), tc.dt_min);
}

bool newton_options_are_mild(const NewtonOptions& newton) {
    return newton.max_iterations <= 50 && !newton.enable_limiting && !newton.enable_trust_region &&
           newton.max_voltage_step <= 5.0 && newton.max_current_step <= 10.0 && newton.min_damping >= 0.01;
}

}  // namespace

void set_switching_step_control(SimulationOptions& options) {
    AdvancedTimestepConfig& tc = options.timestep_config;
    // Overwrites these gains and limits whatever they were, and lets BDF order control move
    // between orders 1 and 2, starting at 1.
    tc.max_rejections = 10;
    tc.k_p = 0.075;
    tc.k_i = 0.175;
    tc.target_newton_iterations = 5;
    tc.min_newton_iterations = 2;
    tc.max_newton_iterations = 15;
    tc.newton_feedback_gain = 0.4;
    tc.max_growth_rate = 2.0;
    tc.max_shrink_rate = 0.25;
    tc.enable_smoothing = true;
    tc.lte_weight = 0.7;
    tc.newton_weight = 0.3;
    tc.safety_factor = 0.9;
    tc.growth_factor = 2.0;
    tc.shrink_factor = 0.5;
    options.enable_bdf_order_control = true;
    options.bdf_config.min_order = 1;
    options.bdf_config.max_order = 2;
    options.bdf_config.initial_order = 1;
}

void harden_stiffness_handling(StiffnessConfig& stiffness) {
    stiffness.enable = true;
    // Backward Euler for stiff stretches; thresholds only fall and the cooldown only lengthens, so
    // harder settings stay.
    stiffness.switch_integrator = true;
    stiffness.stiff_integrator = Integrator::BDF1;
    stiffness.rejection_streak_threshold = std::min(stiffness.rejection_streak_threshold, 2);
    stiffness.newton_iter_threshold = std::min(stiffness.newton_iter_threshold, 30);
    stiffness.newton_streak_threshold = std::min(stiffness.newton_streak_threshold, 2);
    stiffness.cooldown_steps = std::max(stiffness.cooldown_steps, 3);
}

void harden_transient_gmin(FallbackPolicyOptions& fallback) {
    // Each value only moves toward the harder side, so a stronger user setting survives.
    fallback.gmin_retry_threshold = std::min(fallback.gmin_retry_threshold, 1);
    fallback.gmin_initial = std::max(fallback.gmin_initial, 1e-8);
    fallback.gmin_max = std::max(fallback.gmin_max, 1e-3);
    fallback.gmin_growth = std::max(fallback.gmin_growth, 10.0);
}

SwitchingCensus take_switching_census(const Circuit& circuit) {
    SwitchingCensus census;
    for (const DeviceVariant& device : circuit.devices) {
        // A switch counts among both switches and switching devices; an ideal diode only among
        // switching devices.
        const bool switch_kind = is_switch(device);
        census.switches += switch_kind ? 1 : 0;
        census.switching_devices += (switch_kind || std::holds_alternative<IdealDiode>(device)) ? 1 : 0;
    }
    for (const VirtualComponent& component : circuit.virtual_component_list) {
        census.pwm_generators += component.type == "pwm_generator" ? 1 : 0;
        census.switching_controls += is_switching_control(component.type) ? 1 : 0;
    }
    return census;
}

void apply_switching_profile(SimulationOptions& options, const SwitchingCensus& census) {
    // Variable-step settings only when variable stepping is in effect; the rest applies to fixed
    // steps too.
    if (variable_stepping_in_effect(options)) {
        apply_variable_step_settings(options, census);
    }

    if (options.integrator == Integrator::Trapezoidal) {
        options.integrator = Integrator::TRBDF2;
    }
    options.max_step_retries = std::max(options.max_step_retries, 12);
    harden_stiffness_handling(options.stiffness_config);
    if (options.fallback_policy.enable_transient_gmin) {
        harden_transient_gmin(options.fallback_policy);
    }
    // Mild settings have at most 50 iterations, so they get exactly 120.
    if (newton_options_are_mild(options.newton_options)) {
        harden_newton_options(options.newton_options, 120);
    }

    harden_linear_solver_config(options.linear_solver, false);
}

double effective_control_sample_time(const SimulationOptions& options, const Circuit& circuit) {
    const double given = options.control_sample_time;
    // Continuous control has no sample period, whatever was given.
    if (options.control_mode == ControlUpdateMode::Continuous) {
        return 0.0;
    }
    if (std::isfinite(given) && given > 0.0) {
        return given;
    }
    double sample_time = 0.0;
    if (options.control_mode == ControlUpdateMode::Discrete) {
        // Discrete control samples once per nominal step, not below the floor.
        sample_time = std::max(options.dt, options.dt_min);
    } else {
        // Otherwise the fastest PWM frequency sets it: 20 kHz and 50 kHz give 1 / 50e3 = 2e-5 s.
        double fastest = 0.0;
        auto consider = [&fastest](double frequency) {
            // Non-finite, zero and negative frequencies are skipped.
            if (std::isfinite(frequency) && frequency > fastest) {
                fastest = frequency;
            }
        };
        for (const VirtualComponent& component : circuit.virtual_component_list) {
            if (component.type == "pwm_generator") {
                if (auto it = component.numeric_params.find("frequency"); it != component.numeric_params.end()) {
                    consider(it->second);
                }
            }
        }
        for (const DeviceVariant& device : circuit.devices) {
            if (const auto* pwm = std::get_if<PWMVoltageSource>(&device)) {
                consider(pwm->frequency());
            }
        }
        sample_time = fastest > 0.0 ? 1.0 / fastest : 0.0;
    }
    // Anything else, such as a non-positive nominal step in discrete mode or no PWM at all, yields
    // 0.
    return std::isfinite(sample_time) && sample_time > 0.0 ? sample_time : 0.0;
}

void adapt_options_to_circuit(SimulationOptions& options, Circuit& circuit) {
    options.newton_options.num_nodes = circuit.num_nodes();
    options.newton_options.num_branches = circuit.num_branches();
    if (options.step_mode_explicit) {
        options.adaptive_timestep = options.step_mode == TransientStepMode::Variable;
    }
    // Unusable options keep their values, so analyses refuse them by those rather than run on
    // the profile's replacements (a negative retry count raised to 12).
    const bool usable = !find_invalid_transient_option(options);
    if (usable && options.linear_solver.allow_fallback) {
        const SwitchingCensus census = take_switching_census(circuit);
        if (census.switches > 0 || census.pwm_generators > 0 || census.switching_controls >= 1) {
            apply_switching_profile(options, census);
        }
    }
    if (options.step_mode_explicit) {
        options.adaptive_timestep = options.step_mode == TransientStepMode::Variable;
    }
    circuit.control_sample_period = effective_control_sample_time(options, circuit);
    if (usable) {
        options.control_sample_time = circuit.control_sample_period;
    }
}

}  // namespace tarvex::v1
