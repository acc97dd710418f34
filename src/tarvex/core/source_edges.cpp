#include "tarvex/core/source_edges.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/control_blocks.hpp"
#include "tarvex/core/device_visit.hpp"
#include "tarvex/core/mixed_domain_internal.hpp"
#include "tarvex/core/period_remainder.hpp"
#include "tarvex/core/pwm_edge_times.hpp"
#include "tarvex/core/pwm_timing.hpp"
#include "tarvex/core/sample_clock.hpp"
#include "tarvex/core/sine_wave.hpp"
#include "tarvex/core/virtual_bindings.hpp"

namespace tarvex::v1 {

using mixed_domain::VirtualKind;

namespace {

constexpr double none = EdgeSearch::none;

// A PWM source's period, its shift and its edge offsets within a period.
struct PwmEdgeOffsets {
    double period = 0.0;
    double shift = 0.0;
    std::array<double, 4> offsets{};
    std::size_t count = 0;

    std::span<const double> list() const { return std::span<const double>(offsets.data(), count); }
};

// The offsets of the edges that lie where they do whatever the duty: the period's start and
// the end of the rise ramp. With a fixed duty, also the end of the on time and of the fall
// ramp; a duty that changes in time places those by PWMVoltageSource::duty_edge.
std::optional<PwmEdgeOffsets> pwm_edge_offsets(const PWMVoltageSource& source, double t) {
    const PWMParams& p = source.params();
    if (!std::isfinite(p.frequency) || !(p.frequency > 0.0)) {
        return std::nullopt;
    }
    PwmEdgeOffsets plan;
    plan.period = 1.0 / p.frequency;
    plan.shift = pwm_phase_shift(plan.period, p.phase);
    const double period = plan.period;
    plan.offsets[plan.count++] = 0.0;
    if (p.rise_time > 0.0) {
        plan.offsets[plan.count++] = std::clamp(p.rise_time, 0.0, period);
    }
    if (source.has_duty_callback()) {
        return plan;
    }
    const double on = pwm_turn_off_offset(source.duty_at(t), p.dead_time, period);
    plan.offsets[plan.count++] = on;
    if (p.fall_time > 0.0) {
        plan.offsets[plan.count++] = std::clamp(on + p.fall_time, 0.0, period);
    }
    return plan;
}

bool same_bits(const PWMParams& a, const PWMParams& b) {
    static_assert(sizeof(PWMParams) == 8 * sizeof(double), "PWMParams holds only its eight numbers");
    return std::memcmp(&a, &b, sizeof(PWMParams)) == 0;
}

// Every edge the search finds lies within a rounding of the times of an edge of the
// waveform (a whole number of periods, less the shift, plus an offset); the span keeps
// clear of those edges by far more than that rounding.
bool quiet_throughout(const EdgeMemo& memo, const PWMVoltageSource& source, const EdgeSearch& search) {
    return memo.valid && search.t + search.tol >= memo.from && search.end + search.tol <= memo.until &&
           !source.has_duty_callback() && same_bits(source.params(), memo.numbers);
}

// From a, the span up to the source's first edge after it. The search skips an edge within
// its tolerance of a, and of two offsets closer than it keeps one: the span starts three
// tolerances after a.
void learn_quiet_span(const PWMVoltageSource& source, double a, double h, EdgeMemo& memo) {
    memo.valid = false;
    if (source.has_duty_callback() || !std::isfinite(a)) {
        return;
    }
    memo.numbers = source.params();
    double from = a;
    double until = none;
    if (const auto plan = pwm_edge_offsets(source, a)) {
        const double span_end = a + 2.0 * plan->period;
        const double tol = edge_search_tolerance(h, a);
        const double rounding = 1e-12 * (std::abs(a) + 2.0 * plan->period + std::abs(plan->shift));
        const auto edge = pwm_edge_times(a, span_end, h, plan->period, plan->shift, plan->list());
        if (!edge || !(plan->period > 4.0 * tol) || !std::isfinite(rounding)) {
            return;
        }
        from = std::max(from, a + 3.0 * tol + 2.0 * rounding);
        until = std::min(until, *edge - 2.0 * rounding);
    }
    memo.from = from;
    memo.until = until;
    memo.valid = from < until;
}

// The edges of a pwm_generator that the run has not bound (a lone call outside an
// analysis): those of its stored parameters, before its first evaluation.
double stored_generator_edge(const VirtualComponent& component, const EdgeSearch& search) {
    ControlBlockBinding stored;
    bind_pwm_generator(component, stored);
    return generator_output(stored, GeneratorDuty{}, 0.0).next_edge(search);
}

double generator_next_edge(const Circuit& circuit, std::size_t i, const EdgeSearch& search) {
    const auto& components = circuit.virtual_components();
    if (i >= components.size()) {
        return none;
    }
    if (circuit.is_being_analysed() && circuit.virtual_bindings().pwm_generator(i) != nullptr) {
        return circuit.generator_rule(i).next_edge(search);
    }
    return stored_generator_edge(components[i], search);
}

// A sampled block holds its output between the instants of its clock: steps end on those
// instants, fixed steps as variable ones, so that each block is sampled there rather than
// at whichever step end follows (a fixed run evaluates it there without recording a sample).
double block_next_sample(const Circuit& circuit, std::size_t i, const EdgeSearch& search) {
    if (!circuit.is_being_analysed()) {
        return none;
    }
    const VirtualBindings& bound = circuit.virtual_bindings();
    if (i >= bound.state.size() || i >= bound.kinds.size() || bound.state[i].last_update == nullptr) {
        return none;
    }
    const double period = block_sample_period(bound.kinds[i], bound.control[i], circuit.control_sample_period);
    const VirtualState& s = bound.state[i];
    const double last = *s.last_update;
    const SampleClock clock = SampleClock::of(period, circuit.control_sample_reach);
    // An earlier run's last sample: this run's clock starts at its first sample.
    if (!(period > 0.0) || clock.restarted(last, search.t)) {
        return none;
    }
    const double origin = clock.origin_after(sample_origin(s), last);
    return search.earlier(none, clock.next_instant(origin, clock.index_of(origin, last), search.t));
}

// The shorter of the two parts of a period split at offset, or the period when the offset
// does not split it.
double shorter_part(double period, double offset) {
    return offset > 0.0 && offset < period ? std::min(offset, period - offset) : period;
}

}  // namespace

double next_edge(const PWMVoltageSource& source, const EdgeSearch& search, EdgeMemo& memo) {
    if (quiet_throughout(memo, source, search)) {
        return none;
    }
    double best = none;
    if (const auto plan = pwm_edge_offsets(source, search.t)) {
        if (const auto c = pwm_edge_times(search.t, search.end, search.dt_min, plan->period, plan->shift,
                                          plan->list())) {
            best = search.earlier(best, *c);
        }
    }
    if (source.has_duty_callback()) {
        if (const auto c = source.duty_edge(search.t, search.end + search.tol, search.step_end)) {
            best = search.earlier(best, *c);
            if (source.params().fall_time > 0.0) {
                best = search.earlier(best, *c + source.params().fall_time);
            }
        }
    }
    learn_quiet_span(source, search.t, search.dt_min, memo);
    return best;
}

// The edges of the periods around t: one before it, its own and the two after it.
double next_edge(const PulseVoltageSource& source, const EdgeSearch& search) {
    const PulseParams& p = source.params();
    const double d = p.t_delay;
    const double r = std::max(p.t_rise, 0.0);
    const double w = std::max(p.t_width, 0.0);
    const double f = std::max(p.t_fall, 0.0);
    const double period = p.period;
    double best = none;
    if (period <= 0.0 || std::isinf(period)) {
        for (const double c : {d, d + r, d + r + w, d + r + w + f}) {
            best = search.earlier(best, c);
        }
        return best;
    }
    // Whole periods as a double: (t - d) / P need not fit an integer type.
    const double k = std::trunc((search.t - d) / period);
    for (const double j : {k - 1.0, k, k + 1.0, k + 2.0}) {
        const double b = d + j * period;
        for (const double c : {b, b + r, b + r + w, b + r + w + f, b + period}) {
            best = search.earlier(best, c);
        }
    }
    return best;
}

bool has_edges(const DeviceVariant& device) {
    return visit_device(device, DeviceTable{
                                    [](const PWMVoltageSource&) { return true; },
                                    [](const PulseVoltageSource&) { return true; },
                                    [](const auto&) { return false; },
                                });
}

double device_next_edge(const DeviceVariant& device, const EdgeSearch& search, EdgeMemo& memo) {
    return visit_device(device, DeviceTable{
                                    [&](const PWMVoltageSource& d) { return next_edge(d, search, memo); },
                                    [&](const PulseVoltageSource& d) { return next_edge(d, search); },
                                    [](const auto&) { return none; },
                                });
}

std::optional<VirtualKind> edge_source_kind(const VirtualComponent& component) {
    const VirtualKind kind = mixed_domain::virtual_kind(component.type);
    switch (kind) {
        case VirtualKind::PwmGenerator:
        case VirtualKind::PiController:
        case VirtualKind::PidController:
        case VirtualKind::SampleHold:
            return kind;
        default:
            return std::nullopt;
    }
}

double component_next_edge(const Circuit& circuit, std::size_t i, VirtualKind kind, const EdgeSearch& search) {
    return kind == VirtualKind::PwmGenerator ? generator_next_edge(circuit, i, search)
                                             : block_next_sample(circuit, i, search);
}

double next_turning_point(const DeviceVariant& device, const EdgeSearch& search) {
    const auto* sine = std::get_if<SineVoltageSource>(&device);
    return sine != nullptr ? SineWave::of(sine->params()).next_turning_point(search) : EdgeSearch::none;
}

bool has_turning_points(const DeviceVariant& device) { return std::holds_alternative<SineVoltageSource>(device); }

double edge_spacing(const DeviceVariant& device) {
    return visit_device(device, DeviceTable{
        [](const PWMVoltageSource& d) {
            const PWMParams& p = d.params();
            if (!(std::isfinite(p.frequency) && p.frequency > 0.0)) {
                return 0.0;
            }
            const double period = 1.0 / p.frequency;
            if (d.has_duty_callback()) {
                return period;
            }
            return shorter_part(period, pwm_turn_off_offset(p.duty, p.dead_time, period));
        },
        [](const PulseVoltageSource& d) {
            const PulseParams& p = d.params();
            if (!(std::isfinite(p.period) && p.period > 0.0)) {
                return 0.0;
            }
            const double away = std::max(p.t_rise, 0.0) + std::max(p.t_width, 0.0) + std::max(p.t_fall, 0.0);
            return shorter_part(p.period, away);
        },
        [](const auto&) { return 0.0; },
    });
}

double edge_spacing(const VirtualComponent& component, double control_sample_period) {
    if (mixed_domain::virtual_kind(component.type) != VirtualKind::PwmGenerator) {
        const double period = block_sample_period(component, control_sample_period);
        return period > 0.0 ? period : 0.0;
    }
    ControlBlockBinding p;
    bind_pwm_generator(component, p);
    const GeneratorWindow window = generator_output(p, GeneratorDuty{}, 0.0).window;
    if (!std::isfinite(window.period) || !(window.period > 0.0)) {
        return 0.0;
    }
    if (p.has_duty_channel || p.duty_from_input) {
        return window.period;
    }
    return window.switches() ? std::min(window.width, window.period - window.width) : 0.0;
}

}  // namespace tarvex::v1
