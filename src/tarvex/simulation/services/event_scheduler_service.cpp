#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/control_blocks.hpp"
#include "tarvex/core/period_remainder.hpp"
#include "tarvex/core/pwm_timing.hpp"
#include "tarvex/core/time_axis.hpp"
#include "tarvex/simulation/services/default_services.hpp"
#include "tarvex/simulation/services/pwm_edge_times.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1 {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// A time tolerance of a thousandth of the smallest step, never below round-off of the times.
// Up to 1 s the round-off is taken as a relative 1e-12; beyond, it is the time axis' own
// rounding there: a relative 1e-12 would span a microsecond at 1e6 s and pass over the
// edges and sample instants that lie within it.
double time_tolerance(double h, double a, double b) {
    const double magnitude = std::max(std::abs(a), std::abs(b));
    const double rounding = magnitude <= 1.0 ? 1e-12 * magnitude : std::max(1e-12, time_axis_rounding(a, b));
    return std::max(1e-3 * std::max(std::abs(h), 1e-15), rounding);
}

// The tolerance pwm_edge_times works with between t and end: as time_tolerance, never below
// a picosecond.
double edge_search_tolerance(double h, double t, double end) {
    return std::max({1e-3 * std::max(std::abs(h), 1e-15), 1e-12, time_axis_rounding(t, end)});
}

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

// Room for the offsets of any source here (start and end of the on time, two ramp ends),
// an added start and the period end, so that a step's search stays off the heap.
constexpr std::size_t inline_offsets = 8;

// Earliest source breakpoint in (t + tol, end + tol], kept as the running minimum.
struct Breakpoint {
    double t;
    double end;
    double tol;
    // The end of the step being placed, where its solve reads the sources.
    double step_end;
    double best = infinity;

    bool offer(double c) {
        if (std::isfinite(c) && c < best && c <= end + tol && c > t + tol) {
            best = c;
            return true;
        }
        return false;
    }
};

class DefaultEventSchedulerService final : public EventSchedulerService {
public:
    DefaultEventSchedulerService(const Circuit& circuit, const SimulationOptions& options)
        : circuit(&circuit), options(&options) {
        collect_sources();
    }

    double clip_step_end(const StepAttemptContext& context, double proposed_end) override {
        if (collected_revision != circuit->revision()) {
            collect_sources();
        }
        const double t = context.time;
        const double h = context.dt_min;
        const double tol = time_tolerance(h, proposed_end, t);
        double end = proposed_end;
        const auto apply_bound = [&](double b) {
            if (std::isfinite(b) && t + tol < b && b < end - tol) {
                end = b;
            }
        };
        apply_bound(context.target_time);
        for (const double b : context.extra_bounds) {
            apply_bound(b);
        }
        if (options->enable_events && t < end) {
            // Most steps keep their proposed end, whose tolerance is the one above.
            Breakpoint next{t, end, end == proposed_end ? tol : time_tolerance(h, end, t), t + context.dt};
            if (!within_quiet_span(next)) {
                offer_source_edges(next, h);
                learn_quiet_span(t, h);
            }
            if (std::isfinite(next.best) && t + tol < next.best && next.best < end - tol) {
                end = next.best;
            }
        }
        const double result = std::min(end, proposed_end);
        return result <= t + tol ? proposed_end : result;
    }

private:
    // The sources and blocks whose edges and sample instants end steps, as the circuit holds
    // them now.
    void collect_sources() {
        collected_revision = circuit->revision();
        pwm_sources.clear();
        pulse_sources.clear();
        pwm_generators.clear();
        sampled_blocks.clear();
        quiet.valid = false;
        if (!options->enable_events) {
            return;
        }
        for (std::size_t i = 0; i < circuit->devices.size(); ++i) {
            if (std::holds_alternative<PWMVoltageSource>(circuit->devices[i])) {
                pwm_sources.push_back(i);
            } else if (std::holds_alternative<PulseVoltageSource>(circuit->devices[i])) {
                pulse_sources.push_back(i);
            }
        }
        const auto& components = circuit->virtual_components();
        for (std::size_t i = 0; i < components.size(); ++i) {
            if (components[i].type == "pwm_generator") {
                pwm_generators.push_back(i);
            } else if (is_sampled_block(components[i])) {
                sampled_blocks.push_back(i);
            }
        }
        quiet.params.reserve(pwm_sources.size());
    }

    // A span of time in which no PWM source has an edge while the sources hold the numbers
    // kept with it: a search window inside it finds nothing, and most steps of a switching
    // run lie between edges. Kept only while the PWM sources are the only ones, none of
    // them with a duty callback.
    struct QuietSpan {
        bool valid = false;
        double from = 0.0;
        double until = 0.0;
        std::vector<PWMParams> params;  // in the order of pwm_sources
    };

    void offer_source_edges(Breakpoint& next, double h) const {
        for (const std::size_t i : pwm_sources) {
            if (i < circuit->devices.size()) {
                if (const auto* source = std::get_if<PWMVoltageSource>(&circuit->devices[i])) {
                    offer_pwm_edge(*source, next, h);
                }
            }
        }
        for (const std::size_t i : pulse_sources) {
            if (i < circuit->devices.size()) {
                if (const auto* source = std::get_if<PulseVoltageSource>(&circuit->devices[i])) {
                    offer_pulse_edge(source->params(), next);
                }
            }
        }
        offer_generator_edges(next, h);
        offer_block_samples(next);
    }

    const PWMVoltageSource* pwm_source_at(std::size_t i) const {
        return i < circuit->devices.size() ? std::get_if<PWMVoltageSource>(&circuit->devices[i]) : nullptr;
    }

    // Every edge the search finds lies within a rounding of the times of an edge of the
    // waveforms (a whole number of periods, less the shift, plus an offset); the span keeps
    // clear of those edges by far more than that rounding.
    bool within_quiet_span(const Breakpoint& next) const {
        if (!quiet.valid || !(next.t + next.tol >= quiet.from) || !(next.end + next.tol <= quiet.until)) {
            return false;
        }
        for (std::size_t k = 0; k < pwm_sources.size(); ++k) {
            const std::size_t i = pwm_sources[k];
            const PWMVoltageSource* source = pwm_source_at(i);
            if (source == nullptr || source->has_duty_callback() || !same_bits(source->params(), quiet.params[k])) {
                return false;
            }
        }
        return true;
    }

    // From a, the span up to the first edge after it. The search skips an edge within its
    // tolerance of a, and of two offsets closer than it keeps one: the span starts three
    // tolerances after a.
    void learn_quiet_span(double a, double h) {
        quiet.valid = false;
        if (!pulse_sources.empty() || !pwm_generators.empty() || !sampled_blocks.empty() || !std::isfinite(a)) {
            return;
        }
        quiet.params.clear();
        double from = a;
        double until = infinity;
        for (const std::size_t i : pwm_sources) {
            const PWMVoltageSource* source = pwm_source_at(i);
            if (source == nullptr || source->has_duty_callback()) {
                return;
            }
            quiet.params.push_back(source->params());
            const auto plan = pwm_edge_offsets(*source, a);
            if (!plan) {
                continue;  // no edges at all
            }
            const double span_end = a + 2.0 * plan->period;
            const double tol = edge_search_tolerance(h, a, span_end);
            const double rounding = 1e-12 * (std::abs(a) + 2.0 * plan->period + std::abs(plan->shift));
            const auto edge = pwm_edge_times(a, span_end, h, plan->period, plan->shift, plan->list());
            if (!edge || !(plan->period > 4.0 * tol) || !std::isfinite(rounding)) {
                return;
            }
            from = std::max(from, a + 3.0 * tol + 2.0 * rounding);
            until = std::min(until, *edge - 2.0 * rounding);
        }
        quiet.from = from;
        quiet.until = until;
        quiet.valid = from < until;
    }

    static void offer_pwm_edge(const PWMVoltageSource& source, Breakpoint& next, double h) {
        if (const auto plan = pwm_edge_offsets(source, next.t)) {
            if (const auto c = pwm_edge_times(next.t, next.end, h, plan->period, plan->shift, plan->list())) {
                next.offer(*c);
            }
        }
        if (source.has_duty_callback()) {
            if (const auto c = source.duty_edge(next.t, next.end + next.tol, next.step_end)) {
                next.offer(*c);
                if (source.params().fall_time > 0.0) {
                    next.offer(*c + source.params().fall_time);
                }
            }
        }
    }

    // The edges of the periods around t: one before it, its own and the two after it.
    static void offer_pulse_edge(const PulseParams& p, Breakpoint& next) {
        const double d = p.t_delay;
        const double r = std::max(p.t_rise, 0.0);
        const double w = std::max(p.t_width, 0.0);
        const double f = std::max(p.t_fall, 0.0);
        const double period = p.period;
        if (period <= 0.0 || std::isinf(period)) {
            for (const double c : {d, d + r, d + r + w, d + r + w + f}) {
                next.offer(c);
            }
            return;
        }
        // Whole periods as a double: (t - d) / P need not fit an integer type.
        const double k = std::trunc((next.t - d) / period);
        for (const double j : {k - 1.0, k, k + 1.0, k + 2.0}) {
            const double b = d + j * period;
            for (const double c : {b, b + r, b + r + w, b + r + w + f, b + period}) {
                next.offer(c);
            }
        }
    }

    // Within an analysis the numbers the run bound when it started, as its mixed-domain
    // steps use them, and the duty each generator took at its last evaluation; a lone call
    // outside one reads the parameters as stored now.
    void offer_generator_edges(Breakpoint& next, double h) const {
        if (pwm_generators.empty()) {
            return;
        }
        const auto& components = circuit->virtual_components();
        const VirtualBindings* bound = circuit->is_being_analysed() ? &circuit->virtual_bindings() : nullptr;
        for (const std::size_t i : pwm_generators) {
            if (i >= components.size()) {
                continue;
            }
            const ControlBlockBinding* numbers = bound != nullptr ? bound->pwm_generator(i) : nullptr;
            if (numbers != nullptr) {
                const GeneratorDuty duty = bound->generator_duty(i);
                offer_generator_edge(generator_output(*numbers, duty, circuit->generator_edge_reach), next, h);
            } else {
                ControlBlockBinding stored;
                bind_pwm_generator(components[i], stored);
                offer_generator_edge(generator_output(stored, GeneratorDuty{}, 0.0), next, h);
            }
        }
    }

    // The edges of the generator's output, from the same rule its evaluation reads.
    static void offer_generator_edge(const GeneratorOutput& output, Breakpoint& next, double h) {
        if (output.natural) {
            if (const auto c = output.line.next_edge(next.t, next.end + next.tol)) {
                next.offer(*c);
            }
            return;
        }
        const GeneratorWindow& window = output.window;
        if (!window.switches()) {
            return;
        }
        const std::array<double, 2> offsets = window.edge_offsets();
        if (const auto c = pwm_edge_times(next.t, next.end, h, window.period, window.shift, offsets)) {
            next.offer(*c);
        }
    }

    // A sampled block (a PI or PID controller with a control sample time, a sample_hold)
    // holds its output between the instants of its clock: steps end on those instants,
    // fixed steps as variable ones, so that each block is sampled there rather than at
    // whichever step end follows (a fixed run evaluates it there without recording a sample).
    void offer_block_samples(Breakpoint& next) const {
        if (sampled_blocks.empty() || !circuit->is_being_analysed()) {
            return;
        }
        const VirtualBindings& bound = circuit->virtual_bindings();
        for (const std::size_t i : sampled_blocks) {
            if (i >= bound.state.size() || i >= bound.kinds.size() || bound.state[i].last_update == nullptr) {
                continue;
            }
            const double period = block_sample_period(bound.kinds[i], bound.control[i], circuit->control_sample_period);
            const VirtualState& s = bound.state[i];
            const double last = *s.last_update;
            const SampleClock clock = SampleClock::of(period, circuit->control_sample_reach);
            // An earlier run's last sample: this run's clock starts at its first sample.
            if (period > 0.0 && !clock.restarted(last, next.t)) {
                const double origin = clock.origin_after(sample_origin(s), last);
                next.offer(clock.next_instant(origin, clock.index_of(origin, last), next.t));
            }
        }
    }

    const Circuit* circuit;
    const SimulationOptions* options;
    std::uint64_t collected_revision = 0;
    std::vector<std::size_t> pwm_sources;
    std::vector<std::size_t> pulse_sources;
    std::vector<std::size_t> pwm_generators;
    std::vector<std::size_t> sampled_blocks;  // PI and PID controllers, sample_holds
    QuietSpan quiet;
};

// Sorted offsets within [0, T], the period end included, near-duplicates dropped.
std::span<double> period_offsets(std::span<const double> offsets, double period, double tol, std::span<double> out) {
    std::size_t count = 0;
    const auto place = [&](double e) {
        // A NaN offset would break the ordering below; like an infinite one it means the start.
        out[count++] = std::isfinite(e) ? std::clamp(e, 0.0, period) : 0.0;
    };
    if (offsets.empty()) {
        place(0.0);
    }
    for (const double e : offsets) {
        place(e);
    }
    place(period);
    // Usually in order already (the on time lies within the period): sorting would only
    // compare.
    const auto placed_end = out.begin() + static_cast<std::ptrdiff_t>(count);
    if (!std::is_sorted(out.begin(), placed_end)) {
        std::sort(out.begin(), placed_end);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (kept == 0 || std::abs(out[i] - out[kept - 1]) > tol) {
            out[kept++] = out[i];
        }
    }
    return out.first(kept);
}

}  // namespace

double pwm_turn_off_offset(double duty, double dead_time, double period) {
    return std::clamp(std::clamp(duty, 0.0, 1.0) * period - std::max(dead_time, 0.0), 0.0, period);
}

std::optional<double> pwm_edge_times(double t, double end, double h, double period, double shift,
                                     std::span<const double> offsets) {
    if (!(period > 0.0) || !std::isfinite(period)) {
        return std::nullopt;
    }
    const double tol = edge_search_tolerance(h, t, end);
    std::array<double, inline_offsets> inline_storage{};
    std::vector<double> heap_storage;
    std::span<double> storage(inline_storage);
    if (offsets.size() + 2 > inline_offsets) {
        heap_storage.resize(offsets.size() + 2);
        storage = heap_storage;
    }
    double p = period_remainder(t + shift, period);
    if (p < 0.0) {
        p += period;
    }
    double best = infinity;
    for (const double e : period_offsets(offsets, period, tol, storage)) {
        double d = e - p;
        if (d <= tol) {
            d += period;
        }
        if (d > tol && t + d < best && t + d <= end + tol) {
            best = t + d;
        }
    }
    if (!std::isfinite(best)) {
        return std::nullopt;
    }
    return best;
}

std::shared_ptr<EventSchedulerService> make_default_event_scheduler_service(const Circuit& circuit,
                                                                            const SimulationOptions& options) {
    return std::make_shared<DefaultEventSchedulerService>(circuit, options);
}

}  // namespace tarvex::v1
