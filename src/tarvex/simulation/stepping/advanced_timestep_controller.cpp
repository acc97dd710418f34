/*
 * A step-size controller that blends a PI law on the error ratio with feedback from the Newton
 * iteration count. compute is the entry point: a failing ratio or too many iterations shrink
 * dt_current for a retry. A passing step blends the two factors, optionally limits the rate of
 * change, records the step and caps hunting with the mean of recent steps. previous_error,
 * rejection_count and dt_history carry over between calls. dt_current is updated here only on
 * rejections, so the caller must set it after accepted steps. start_run rebuilds the controller
 * from config to clear all of this.
 */
#include "tarvex/simulation/stepping/advanced_timestep_controller.hpp"

#include <algorithm>
#include <cmath>

#include "tarvex/simulation/stepping/step_control_math.hpp"

namespace tarvex::v1 {

namespace {

// The run's own dt_min and dt_max replace those in timestep_config; a dt_initial of zero or less
// falls back to options.dt.
AdvancedTimestepConfig run_config(const SimulationOptions& options) {
    AdvancedTimestepConfig c = options.timestep_config;
    c.dt_min = options.dt_min;
    c.dt_max = options.dt_max;
    c.dt_initial = options.timestep_config.dt_initial > 0.0 ? options.timestep_config.dt_initial : options.dt;
    return c;
}

}  // namespace

AdvancedTimestepController::AdvancedTimestepController(const AdvancedTimestepConfig& settings)
    : config(settings), dt_current(settings.dt_initial), dt_previous(settings.dt_initial) {}

AdvancedTimestepController::AdvancedTimestepController(const SimulationOptions& options)
    : AdvancedTimestepController(run_config(options)) {}

// Rebuilding from config clears the history, counters and previous error, and resets dt_current
// and dt_previous to config.dt_initial.
void AdvancedTimestepController::start_run() { *this = AdvancedTimestepController(config); }

double AdvancedTimestepController::error_factor(double ratio, int order) const {
    const AdvancedTimestepConfig& c = config;
    // A ratio this close to zero would make pow(1 / ratio) blow up, so it goes straight to the
    // largest growth.
    if (ratio <= 1e-10) {
        return c.growth_factor;
    }
    // An order below 0 (a misconfigured range) counts as 0 rather than dividing by zero.
    const double p1 = std::max(static_cast<double>(order) + 1.0, 1.0);
    // Example: safety 0.9, k_i 0.3, order 1 (p1 = 2) and ratio 0.25 give 0.9 * 4^0.15 ≈ 1.11. A
    // previous error above the current one raises this further.
    double f = c.safety_factor * std::pow(1.0 / ratio, c.k_i / p1);
    if (previous_error > 1e-10) {
        f *= std::pow(previous_error / ratio, c.k_p / p1);
    }
    return clamp_low_first(f, c.shrink_factor, c.growth_factor);
}

double AdvancedTimestepController::newton_factor(int newton_iterations) const {
    const AdvancedTimestepConfig& c = config;
    // In double: a "no limit" bound minus a negative target would overflow int.
    const double it = newton_iterations;
    const double target = c.target_newton_iterations;
    const double hi = c.max_newton_iterations;
    const double gain = c.newton_feedback_gain;
    // This is piecewise linear in the iteration count. Example: target 4, max 10, gain 0.2 and 7
    // iterations give 1 - 0.2 * 3 / 6 = 0.9.
    if (newton_iterations <= c.min_newton_iterations) {
        return 1.0 + gain;
    }
    if (newton_iterations <= c.target_newton_iterations) {
        return target != 0.0 ? 1.0 + gain * (target - it) / target : 1.0;
    }
    if (newton_iterations < c.max_newton_iterations) {
        return 1.0 - gain * (it - target) / (hi - target);
    }
    return c.shrink_factor;
}

void AdvancedTimestepController::remember_step() {
    // Shifts every entry one place older and drops the oldest. Index 0 takes the step just
    // accepted, and the count saturates at history_length.
    std::copy_backward(dt_history.begin(), dt_history.end() - 1, dt_history.end());
    dt_history[0] = dt_current;
    if (dt_history_count < history_length) {
        ++dt_history_count;
    }
}

// Two reversals mean hunting: the mean caps the next step. Only changes of a tenth count, or a
// steady run's small corrections would pin the step.
double AdvancedTimestepController::damp_oscillation(double dt_new) const {
    if (dt_history_count < 3) {
        return dt_new;
    }
    const auto& h = dt_history;
    const auto change = [&h](std::size_t newer) {
        const double d = h[newer] - h[newer + 1];
        return std::abs(d) >= 0.1 * std::max(h[newer], h[newer + 1]) ? d : 0.0;
    };
    int reversals = 0;
    double newer = change(0);
    // Each reversal is a sign change between consecutive significant changes. Two reversals need
    // at least four entries, e.g. 1, 2, 1, 2.
    for (std::size_t k = 1; k + 1 < dt_history_count && reversals < 2; ++k) {
        const double older = change(k);
        if (older * newer < 0.0) {
            ++reversals;
        }
        newer = older;
    }
    if (reversals < 2) {
        return dt_new;
    }
    double sum = 0.0;
    for (std::size_t k = 0; k < dt_history_count; ++k) {
        sum += h[k];
    }
    // The mean only caps the step and never raises it.
    return std::min(dt_new, sum / static_cast<double>(dt_history_count));
}

TimestepProposal AdvancedTimestepController::compute(double ratio, int newton_iterations, int order) {
    const AdvancedTimestepConfig& c = config;
    TimestepProposal proposal;
    if (ratio > 1.0 || newton_iterations > c.max_newton_iterations) {
        const int earlier_rejections = rejection_count;
        ++rejection_count;
        proposal.dt = dt_current * c.shrink_factor;
        // After three consecutive earlier rejections, or with Newton at its limit, the shrink
        // applies twice, e.g. 0.5 gives 0.25 * dt_current.
        if (earlier_rejections > 2 || newton_iterations >= c.max_newton_iterations) {
            proposal.dt *= c.shrink_factor;
        }
    } else {
        rejection_count = 0;
        const double f = error_factor(ratio, order);
        const double g = newton_factor(newton_iterations);
        // Example: lte_weight 0.7 with f 1.1 and newton_weight 0.3 with g 0.9 give 0.77 + 0.27 =
        // 1.04 times dt_current.
        double dt_new = dt_current * (c.lte_weight * f + c.newton_weight * g);
        if (c.enable_smoothing) {
            const double change = dt_new / dt_current;
            if (change > c.max_growth_rate) {
                dt_new = dt_current * c.max_growth_rate;
            } else if (change < c.max_shrink_rate) {
                dt_new = dt_current * c.max_shrink_rate;
            }
        }
        previous_error = ratio;
        // The accepted step goes into the history before damping, so damp_oscillation sees it as
        // the newest entry.
        remember_step();
        proposal.dt = damp_oscillation(dt_new);
        proposal.accepted = true;
    }
    proposal.dt = clamp_low_first(proposal.dt, c.dt_min, c.dt_max);
    if (!proposal.accepted) {
        // Writing the retry size back makes repeated rejections compound, e.g. 1e-3, then 5e-4,
        // then 2.5e-4.
        dt_current = proposal.dt;
    }
    return proposal;
}

}  // namespace tarvex::v1
