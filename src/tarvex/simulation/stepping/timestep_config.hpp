/*
 * Plain-data settings for the transient step-size controller: basic PI error control, a variant
 * that adds Newton-iteration feedback and smoothing, truncation-error estimation, BDF order
 * selection and stiffness handling. Each static factory starts from the member initializers and
 * changes only the fields it sets, so any field it leaves alone keeps its default.
 */
#pragma once

#include <cstdint>

#include "tarvex/simulation/simulation_enums.hpp"

namespace tarvex::v1 {

// Step-size controller basics.
struct TimestepConfig {
    double dt_min = 1e-15;
    double dt_max = 1e-3;
    double dt_initial = 1e-9;
    double safety_factor = 0.9;
    double error_tolerance = 1e-4;
    double growth_factor = 2.0;
    double shrink_factor = 0.5;
    int max_rejections = 10;
    double k_p = 0.075;
    double k_i = 0.175;

    static TimestepConfig defaults() { return {}; }
    // Compared with the defaults, this lowers the safety factor, the growth factor and both PI
    // gains; the step bounds, tolerance and shrink factor stay as they are.
    static TimestepConfig conservative() {
        TimestepConfig c;
        c.safety_factor = 0.8;
        c.growth_factor = 1.5;
        c.k_p = 0.05;
        c.k_i = 0.1;
        return c;
    }
    static TimestepConfig aggressive() {
        TimestepConfig c;
        c.safety_factor = 0.95;
        c.growth_factor = 3.0;
        c.k_p = 0.1;
        c.k_i = 0.2;
        return c;
    }
};

// Step-size controller with Newton-iteration feedback and smoothing.
struct AdvancedTimestepConfig : TimestepConfig {
    int target_newton_iterations = 5;
    int min_newton_iterations = 2;
    int max_newton_iterations = 15;
    double newton_feedback_gain = 0.3;
    double max_growth_rate = 2.0;
    double max_shrink_rate = 0.25;
    bool enable_smoothing = true;
    double lte_weight = 0.7;
    double newton_weight = 0.3;

    static AdvancedTimestepConfig defaults() { return {}; }
    // This also overrides the inherited step bounds: dt_max drops from 1e-3 to 1e-5, dt_min from
    // 1e-15 to 1e-12, and the growth-rate cap falls from 2.0 to 1.5.
    static AdvancedTimestepConfig for_switching() {
        AdvancedTimestepConfig c;
        c.dt_min = 1e-12;
        c.dt_max = 1e-5;
        c.safety_factor = 0.85;
        c.target_newton_iterations = 4;
        c.max_growth_rate = 1.5;
        return c;
    }
    // This loosens the error tolerance tenfold, from 1e-4 to 1e-3, and raises the Newton feedback
    // gain from 0.3 to 0.4, leaving the growth cap at 2.0.
    static AdvancedTimestepConfig for_power_electronics() {
        AdvancedTimestepConfig c;
        c.dt_min = 1e-10;
        c.dt_max = 1e-4;
        c.error_tolerance = 1e-3;
        c.newton_feedback_gain = 0.4;
        return c;
    }
};

struct RichardsonLTEConfig {
    TimestepMethod method = TimestepMethod::Richardson;
    int extrapolation_order = 2;
    double voltage_tolerance = 1e-3;  // V
    double current_tolerance = 1e-6;  // A
    bool use_weighted_norm = true;
    std::uint64_t history_depth = 5;

    static RichardsonLTEConfig defaults() { return {}; }
    // Only the method changes; order, tolerances and history depth stay as in defaults().
    static RichardsonLTEConfig step_doubling() {
        RichardsonLTEConfig c;
        c.method = TimestepMethod::StepDoubling;
        return c;
    }
};

struct BDFOrderConfig {
    int min_order = 1;
    int max_order = 5;
    int initial_order = 1;
    double order_increase_threshold = 0.5;
    double order_decrease_threshold = 2.0;
    int steps_before_increase = 3;
    bool enable_auto_order = true;
};

struct StiffnessConfig {
    bool enable = true;
    int rejection_streak_threshold = 2;
    int newton_iter_threshold = 40;
    int newton_streak_threshold = 2;
    int cooldown_steps = 3;
    double dt_backoff = 0.5;
    // By default this cap of 1 matches stiff_integrator, which is BDF1.
    int max_bdf_order = 1;
    bool monitor_conditioning = true;
    double conditioning_error_threshold = 1e-6;
    bool switch_integrator = true;
    Integrator stiff_integrator = Integrator::BDF1;
};

}  // namespace tarvex::v1
