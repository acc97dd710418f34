#include "tarvex/simulation/simulator/source_edge_limit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <variant>

#include "tarvex/core/control_blocks.hpp"
#include "tarvex/core/pwm_timing.hpp"
#include "tarvex/core/pwm_edge_times.hpp"
#include "tarvex/simulation/services/step_breakpoints.hpp"
#include "tarvex/simulation/stepping/fixed_step_grid.hpp"
#include "tarvex/simulation/stepping/run_step_bounds.hpp"
#include "tarvex/simulation/stepping/switching_profile.hpp"

namespace tarvex::v1 {

namespace {

struct RepeatingSource {
    const std::string* name = nullptr;
    double edge_spacing = 0.0;  // 0 for a source that does not repeat
    bool sampled_block = false;  // a block's sample instants rather than a source's edges
};

// The shorter of the two parts of a period split at offset, or the period when the offset
// does not split it.
double shorter_part(double period, double offset) {
    return offset > 0.0 && offset < period ? std::min(offset, period - offset) : period;
}

RepeatingSource repeating_source(const DeviceVariant& device) {
    if (const auto* pwm = std::get_if<PWMVoltageSource>(&device)) {
        const PWMParams& p = pwm->params();
        if (!(std::isfinite(p.frequency) && p.frequency > 0.0)) {
            return {};
        }
        const double period = 1.0 / p.frequency;
        if (pwm->has_duty_callback()) {
            return {&pwm->name(), period};
        }
        // The on-time as the event scheduler places the falling edge.
        const double on = pwm_turn_off_offset(p.duty, p.dead_time, period);
        return {&pwm->name(), shorter_part(period, on)};
    }
    if (const auto* pulse = std::get_if<PulseVoltageSource>(&device)) {
        const PulseParams& p = pulse->params();
        if (!(std::isfinite(p.period) && p.period > 0.0)) {
            return {};
        }
        const double away = std::max(p.t_rise, 0.0) + std::max(p.t_width, 0.0) + std::max(p.t_fall, 0.0);
        return {&pulse->name(), shorter_part(p.period, away)};
    }
    return {};
}

// A pwm_generator's edges: its carrier window's on and off times, or its period while its
// duty follows a channel or an input and may place the turn-off anywhere.
RepeatingSource repeating_generator(const VirtualComponent& component) {
    if (component.type != "pwm_generator") {
        return {};
    }
    ControlBlockBinding p;
    bind_pwm_generator(component, p);
    const GeneratorWindow window = GeneratorWindow::of(p.frequency, p.phase, p.dead_time,
                                                       generator_duty(p, std::numeric_limits<double>::quiet_NaN()));
    if (!std::isfinite(window.period) || !(window.period > 0.0)) {
        return {};
    }
    if (p.has_duty_channel || p.duty_from_input) {
        return {&component.name, window.period};
    }
    return {&component.name, window.switches() ? std::min(window.width, window.period - window.width) : 0.0};
}

// A block sampled every period: its clock's instants, on which the run ends its steps.
RepeatingSource sampled_block(const VirtualComponent& component, double control_sample_period) {
    const double period = block_sample_period(component, control_sample_period);
    if (!(period > 0.0)) {
        return {};
    }
    return {&component.name, period, true};
}

// After stopping at an edge a run restarts a micro step past it (at most a thousandth of
// the shortest piece, RunStepBounds::restart_step), so the next edge must lie that much
// further on: one hundredth leaves room for it and for the rounding of the edge times.
constexpr double restart_room = 1.01;

}  // namespace

double shortest_breakpoint_piece(const SimulationOptions& options) {
    if (variable_stepping_in_effect(options)) {
        return RunStepBounds::for_run(options, options.timestep_config, true).dt_floor;
    }
    return minimum_split_step(options, FixedStepGrid::start(options).h);
}

std::string unfollowable_source(const Circuit& circuit, const SimulationOptions& options) {
    if (!options.enable_events || !(options.tstop > options.tstart)) {
        return {};
    }
    // No step ends closer to its start than the rounding of the run's times either.
    const double piece = std::max(shortest_breakpoint_piece(options),
                                  1e-12 * std::max(std::abs(options.tstart), std::abs(options.tstop)));
    const auto refusal = [&](const RepeatingSource& source) -> std::string {
        if (!(source.edge_spacing > 0.0 && source.edge_spacing <= restart_room * piece)) {
            return {};
        }
        std::ostringstream text;
        text << (source.sampled_block ? "Block '" : "Source '") << *source.name << "' has "
             << (source.sampled_block ? "samples " : "edges ") << source.edge_spacing
             << " s apart, too close for the shortest step this run can take (" << piece
             << " s): they cannot be followed";
        return text.str();
    };
    for (const DeviceVariant& device : circuit.devices) {
        if (std::string text = refusal(repeating_source(device)); !text.empty()) {
            return text;
        }
    }
    const double control_sample_period = effective_control_sample_time(options, circuit);
    for (const VirtualComponent& component : circuit.virtual_components()) {
        if (std::string text = refusal(repeating_generator(component)); !text.empty()) {
            return text;
        }
        if (std::string text = refusal(sampled_block(component, control_sample_period)); !text.empty()) {
            return text;
        }
    }
    return {};
}

}  // namespace tarvex::v1
