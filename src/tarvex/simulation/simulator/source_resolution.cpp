/*
 * Decides before a run whether the run can follow the edges of each periodic source, and returns
 * the first refusal message, or empty. unresolvable_source walks the devices and then the virtual
 * components. switching_period and generator_period give a period only for sources that actually
 * switch, and refusal tests that period against the run's time resolution. On a fixed grid,
 * refusal also tests it against the sub-step budget of one step.
 */
#include "tarvex/simulation/simulator/source_resolution.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <variant>

#include "tarvex/core/control_blocks.hpp"
#include "tarvex/core/pwm_timing.hpp"
#include "tarvex/simulation/stepping/fixed_step_grid.hpp"

namespace tarvex::v1 {

namespace {

// A source's period, when its level changes at least twice per period.
std::optional<double> switching_period(const DeviceVariant& device) {
    // A frequency that is not finite or not positive gives no period.
    if (const auto* pwm = std::get_if<PWMVoltageSource>(&device)) {
        const PWMParams& p = pwm->params();
        if (!std::isfinite(p.frequency) || !(p.frequency > 0.0)) {
            return std::nullopt;
        }
        const double period = 1.0 / p.frequency;
        // The on-time is duty times period minus the dead time, clamped to [0, period]. For
        // example, 100 kHz, duty 0.5 and dead_time 1e-7 give 5e-6 - 1e-7 = 4.9e-6.
        const double on = std::clamp(p.duty * period - std::max(p.dead_time, 0.0), 0.0, period);
        const bool ramps = p.rise_time > 0.0 || p.fall_time > 0.0;
        // A source counts as constant only with no duty callback, no ramps, and an on-time of 0 or
        // the whole period. A callback always keeps the period.
        if (!pwm->has_duty_callback() && !ramps && !(on > 0.0 && on < period)) {
            return std::nullopt;  // a constant level
        }
        return period;
    }
    if (const auto* pulse = std::get_if<PulseVoltageSource>(&device)) {
        // A pulse source gives a period only when that period is positive and finite.
        const double period = pulse->params().period;
        return period > 0.0 && std::isfinite(period) ? std::optional<double>(period) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<double> generator_period(const VirtualComponent& component) {
    if (component.type != "pwm_generator") {
        return std::nullopt;
    }
    ControlBlockBinding p;
    bind_pwm_generator(component, p);
    const GeneratorWindow window =
        GeneratorWindow::of(p.frequency, p.phase, p.dead_time, generator_duty(p, std::numeric_limits<double>::quiet_NaN()));
    const bool duty_varies = p.has_duty_channel || p.duty_from_input;
    // A duty driven by a channel or an input keeps the period even when the current window does
    // not switch.
    if (!std::isfinite(window.period) || (!duty_varies && !window.switches())) {
        return std::nullopt;
    }
    return window.period;
}

// Two edges a period at least: the turn-on and the turn-off.
constexpr double edges_per_period = 2.0;

std::string refusal(const std::string& name, double period, const SimulationOptions& options) {
    // The shortest step the run takes, or the rounding of its times when that is coarser.
    const double resolution =
        std::max(options.dt_min, 1e-12 * std::max({std::abs(options.tstart), std::abs(options.tstop), 1.0}));
    std::ostringstream text;
    if (period < edges_per_period * resolution) {
        text << "Source '" << name << "' cannot be resolved: its period of " << period
             << " s is shorter than the steps its edges need, at least " << resolution << " s each";
        return text.str();
    }
    // Variable stepping has no sub-step budget, so only the first test applies.
    if (variable_stepping_in_effect(options)) {
        return {};
    }
    const FixedStepGrid grid = FixedStepGrid::start(options);
    // With h = 1e-6 and period = 3e-7, ceil(3.33) = 4 periods give 8 edges, refused when
    // substep_budget is below 8.
    const double edges = std::ceil(grid.h / period) * edges_per_period;
    if (edges > grid.substep_budget) {
        text << "Source '" << name << "' cannot be resolved: up to " << edges
             << " of its edges fall within one fixed step of " << grid.h << " s, which may end on at most "
             << grid.substep_budget;
    }
    // The text is empty when the edges fit within the budget.
    return text.str();
}

}  // namespace

std::string unresolvable_source(const Circuit& circuit, const SimulationOptions& options) {
    // Nothing is checked with events off, or when tstop does not lie after tstart.
    if (!options.enable_events || !(options.tstop > options.tstart)) {
        return {};
    }
    // Devices are checked before virtual components, and the first refusal found is returned.
    for (std::size_t i = 0; i < circuit.devices.size(); ++i) {
        if (const std::optional<double> period = switching_period(circuit.devices[i])) {
            if (std::string text = refusal(device_name(circuit.devices[i]), *period, options); !text.empty()) {
                return text;
            }
        }
    }
    for (const VirtualComponent& component : circuit.virtual_components()) {
        if (const std::optional<double> period = generator_period(component)) {
            if (std::string text = refusal(component.name, *period, options); !text.empty()) {
                return text;
            }
        }
    }
    return {};
}

}  // namespace tarvex::v1
