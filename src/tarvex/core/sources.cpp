#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tarvex/core/devices.hpp"
#include "tarvex/core/period_remainder.hpp"
#include "tarvex/core/pwm_timing.hpp"
#include "tarvex/core/sine_wave.hpp"
#include "tarvex/core/time_axis.hpp"

namespace tarvex::v1 {

namespace {

double clamp_duty(double duty) { return duty < 0.0 ? 0.0 : std::min(duty, 1.0); }

// Clamped, any number is a duty; NaN would leave the source at an arbitrary level.
double usable_callback_duty(double duty, const std::string& source, double t) {
    if (std::isnan(duty)) {
        std::ostringstream text;
        text << "Duty callback of PWM source '" << source << "' returned NaN at t=" << t;
        throw std::invalid_argument(text.str());
    }
    return duty;
}

}  // namespace

void PWMVoltageSource::reset_cache() {
    kept->duty_plan = DutyPlan{};
    kept->latest = CallbackReading{};
    kept->earlier = CallbackReading{};
}

void PWMVoltageSource::set_duty(double duty) {
    // An infinite duty is clamped like any other out of [0, 1]; NaN has no level to give.
    if (std::isnan(duty)) {
        throw std::invalid_argument("duty must not be NaN");
    }
    params_.duty = clamp_duty(duty);
    kept->duty_callback.reset();
    reset_cache();
}

void PWMVoltageSource::set_duty_callback(DutyCallback callback) {
    kept->duty_callback = std::make_shared<const DutyCallback>(std::move(callback));
    reset_cache();
}

void PWMVoltageSource::clear_duty_callback() {
    kept->duty_callback.reset();
    reset_cache();
}

double PWMVoltageSource::callback_duty_at(double t) const {
    const auto holds = [t](const CallbackReading& reading) {
        return reading.valid && std::abs(t - reading.time) <= 1e-15 * std::max(std::abs(reading.time), 1.0);
    };
    if (holds(kept->latest)) {
        return kept->latest.duty;
    }
    if (holds(kept->earlier)) {
        return kept->earlier.duty;
    }
    // The callable may replace or clear itself (through its circuit): this copy keeps it
    // alive until it returns. An empty callable throws std::bad_function_call here; a
    // throwing callback leaves the cache as it was.
    const std::shared_ptr<const DutyCallback> running = kept->duty_callback;
    const double duty = clamp_duty(usable_callback_duty((*running)(t), name(), t));
    if (kept->duty_callback != running) {
        // Replaced during the call: its answer serves this reading only, and the cache the
        // replacement emptied stays empty for the new callable.
        return duty;
    }
    kept->earlier = kept->latest;
    kept->latest = CallbackReading{t, duty, true};
    return duty;
}

namespace {

// a < b, or a <= b for the level just before an edge.
bool before_boundary(double a, double b, bool before_edges) { return before_edges ? a <= b : a < b; }

double on_time(const PWMParams& p, double duty, double period) { return std::max(duty * period - p.dead_time, 0.0); }

struct PwmPhase {
    double tau;     // time since the start of the period
    double t_on;
    double period;
    double shift;
    // A time on an edge, reached as a sum of steps, often lies a rounding error before it
    // (or, for the end of a step clipped onto the edge, after it); within this it counts as
    // on the edge, so that steps aligned with the edges see the same levels in every period.
    double tolerance;
    double periods;  // whole periods before tau, when counted
    bool counted;
};

// reach: the distance within which the running analysis takes an edge as at t
// (Circuit::source_edge_floor), where it exceeds the rounding; never more than a quarter of
// the shortest stretch of the period, whose two edges a run cannot tell apart anyway.
PwmPhase pwm_phase(const PWMParams& p, double duty, double t, double reach = 0.0) {
    const double period = 1.0 / p.frequency;
    const double shift = pwm_phase_shift(period, p.phase);
    const PeriodPosition at = period_position(t + shift, period);
    double tau = at.remainder;
    if (tau < 0.0) {
        tau += period;
    }
    const double t_on = on_time(p, duty, period);
    if (reach > 0.0) {
        for (const double stretch : {t_on, period - t_on, p.rise_time, p.fall_time}) {
            if (stretch > 0.0) {
                reach = std::min(reach, 0.25 * stretch);
            }
        }
    }
    return {tau, t_on, period, shift, std::max(pwm_edge_tolerance(period, t, shift), reach), at.periods, at.whole};
}

// Moves a phase within the tolerance of an edge onto it, as the level after the edge sees
// it, and tells which stretch of its period the phase lies in: 0 before the end of the on
// time, 1 from there to within the tolerance of the period's end, 2 after that (taken as the
// next period's start). Each test compares the phase, or a difference that only falls as it
// grows, with fixed numbers, so the stretch never goes down as the phase grows.
int snap_to_edge(PwmPhase& phase) {
    if (phase.period - phase.tau <= phase.tolerance) {
        phase.tau = 0.0;
        return 2;
    }
    if (phase.tau < phase.t_on && phase.t_on - phase.tau <= phase.tolerance) {
        phase.tau = phase.t_on;
        return 1;
    }
    return phase.tau < phase.t_on ? 0 : 1;
}

// Level at phase tau of a period whose on time is t_on. A phase on an edge takes the level
// after the edge, or the one before it when before_edges is set.
double pwm_level(const PWMParams& p, double tau, double t_on, bool before_edges) {
    if (!(p.rise_time > 0.0) && !(p.fall_time > 0.0)) {
        return before_boundary(tau, t_on, before_edges) ? p.v_high : p.v_low;
    }
    if (before_boundary(tau, p.rise_time, before_edges)) {
        return p.v_low + (tau / p.rise_time) * (p.v_high - p.v_low);
    }
    if (before_boundary(tau, t_on, before_edges)) {
        return p.v_high;
    }
    if (before_boundary(tau, t_on + p.fall_time, before_edges)) {
        return p.v_high - ((tau - t_on) / p.fall_time) * (p.v_high - p.v_low);
    }
    return p.v_low;
}

// The level just before the phase: at an edge, the level the edge leaves.
double level_before(const PWMParams& p, PwmPhase phase) {
    // On the period's start the level before it is the one that ended the last period.
    if (phase.tau <= phase.tolerance || phase.period - phase.tau <= phase.tolerance) {
        phase.tau = phase.period;
    } else if (std::abs(phase.tau - phase.t_on) <= phase.tolerance) {
        phase.tau = phase.t_on;
    }
    return pwm_level(p, phase.tau, phase.t_on, true);
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The latest time, from t on, known to give the level t gave with these numbers. Without
// ramps the level depends only on the period's stretch (see snap_to_edge), and the shifted
// time, its whole periods and the stretch each never go down as time grows: a later time in
// the same period and stretch as t brackets every time between them with that level. The
// later time is checked, not assumed, from a guess two tolerances short of the stretch's end.
double level_holds_until(const PWMParams& p, double duty, double t, const PwmPhase& at, double tau, int stretch,
                         double reach) {
    if (!at.counted || stretch == 2 || p.rise_time > 0.0 || p.fall_time > 0.0) {
        return t;
    }
    const double stretch_end = stretch == 0 ? at.t_on : at.period;
    const double later = t + (stretch_end - 2.0 * at.tolerance - tau);
    if (!(later > t)) {
        return t;
    }
    PwmPhase there = pwm_phase(p, duty, later, reach);
    if (!there.counted || !same_bits(there.periods, at.periods) || snap_to_edge(there) != stretch) {
        return t;
    }
    return later;
}

// Readings of the duty one edge search may take; a duty that converges at all does so in
// far fewer.
constexpr int max_duty_edge_readings = 40;

// What a search for the turn-off found: the turn-off, or the latest time at which the
// source was read on.
struct DutyEdgeSearch {
    std::optional<double> edge;
    double on_through;
};

// How far the source is from its turn-off at x, in the period at describes for t: the time
// since the period's start less the on time of the duty at x. It climbs at nearly the rate
// of time.
double turn_off_distance(const PWMVoltageSource& source, const PwmPhase& at, double t, double x) {
    return at.tau + (x - t) - on_time(source.params(), source.duty_at(x), at.period);
}

// The turn-off within (from, end] of the period at describes for t, the source being on at
// from, where it reads distance_from from its turn-off.
DutyEdgeSearch search_duty_edge(const PWMVoltageSource& source, const PwmPhase& at, double t, double from,
                                double distance_from, double end, double probe) {
    const auto distance = [&](double x) { return turn_off_distance(source, at, t, x); };
    double lo = from;
    double distance_lo = distance_from;
    const double last = std::min(end, t + (at.period - at.tau));
    double hi = last;
    double distance_hi = 0.0;
    bool bracketed = false;
    if (probe > lo && probe < last) {
        const double at_probe = distance(probe);
        if (at_probe >= 0.0) {
            hi = probe;
            distance_hi = at_probe;
            bracketed = true;
        } else {
            lo = probe;
            distance_lo = at_probe;
            // Still on at the probe, and too far from the turn-off to reach it by the end
            // unless the duty falls faster than the period's position climbs.
            if (at_probe < -2.0 * (last - probe)) {
                return {std::nullopt, lo};
            }
        }
    }
    if (!bracketed) {
        distance_hi = distance(hi);
        if (!(distance_hi >= 0.0)) {
            return {std::nullopt, distance_hi < 0.0 ? hi : lo};
        }
    }
    // Regula falsi with the Illinois halving: the distance is nearly linear, so a few calls
    // of the duty find the instant within the edge tolerance, where the levels the source
    // gives before and after it agree with the edge.
    const auto close_enough = [&](double x, double d) {
        return std::abs(d) <= 0.5 * pwm_edge_tolerance(at.period, x, at.shift);
    };
    if (close_enough(hi, distance_hi)) {
        return {hi, lo};
    }
    double weight_lo = distance_lo;
    double weight_hi = distance_hi;
    int kept_side = 0;
    for (int k = 0; k < max_duty_edge_readings && hi - lo > 0.5 * pwm_edge_tolerance(at.period, hi, at.shift);
         ++k) {
        double x = lo - weight_lo * (hi - lo) / (weight_hi - weight_lo);
        if (!(x > lo && x < hi)) {
            x = 0.5 * (lo + hi);
        }
        const double d = distance(x);
        if (close_enough(x, d)) {
            return {x, lo};
        }
        if (d < 0.0) {
            lo = x;
            weight_lo = d;
            if (kept_side < 0) {
                weight_hi *= 0.5;
            }
            kept_side = -1;
        } else {
            hi = x;
            weight_hi = d;
            if (kept_side > 0) {
                weight_lo *= 0.5;
            }
            kept_side = 1;
        }
    }
    return {hi, lo};
}

// The position of t in its period, the time a tolerance short of the period's end taken as
// the next period's start, which is returned.
double period_of(PwmPhase& at, double t) {
    if (at.period - at.tau <= at.tolerance) {
        const double next = t + (at.period - at.tau);
        at.tau = 0.0;
        return next;
    }
    return t - at.tau;
}

}  // namespace

double PWMVoltageSource::fresh_voltage_at(double t, double duty, double reach) const {
    PwmPhase phase = pwm_phase(params_, duty, t, reach);
    const double tau = phase.tau;
    const int stretch = snap_to_edge(phase);
    const double value = pwm_level(params_, phase.tau, phase.t_on, false);
    kept->last_level = {true, t, duty, reach, params_, value,
                        level_holds_until(params_, duty, t, phase, tau, stretch, reach)};
    return value;
}

double PWMVoltageSource::voltage_before(double t, double reach) const {
    return has_duty_callback() ? callback_voltage(t, true, reach)
                               : level_before(params_, pwm_phase(params_, params_.duty, t, reach));
}

bool PWMVoltageSource::DutyPlan::covers(const PWMParams& p, double start, double period) const {
    static_assert(sizeof(PWMParams) == 8 * sizeof(double), "a number of PWMParams is not compared");
    return valid && std::abs(start - period_start) < 0.5 * period && std::memcmp(&params, &p, sizeof(PWMParams)) == 0;
}

double PWMVoltageSource::planned_on_time(double t, double start, double period) const {
    const DutyPlan& plan = kept->duty_plan;
    if (!plan.covers(params_, start, period)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (std::isfinite(plan.off_from)) {
        return std::clamp(plan.off_from - plan.period_start, 0.0, period);
    }
    return t <= plan.on_until ? period : std::numeric_limits<double>::quiet_NaN();
}

double PWMVoltageSource::callback_voltage(double t, bool before_edge, double reach) const {
    PwmPhase phase = pwm_phase(params_, 0.0, t, reach);
    if (before_edge && (phase.tau <= phase.tolerance || phase.period - phase.tau <= phase.tolerance)) {
        // On a period's start the level before it is the one that ended the last period, as
        // that period's settled turn-off gives it: the duty read now belongs to the new one.
        const double ending = phase.tau <= phase.tolerance ? t - phase.tau - phase.period : t - phase.tau;
        const DutyPlan& plan = kept->duty_plan;
        if (plan.covers(params_, ending, phase.period)) {
            const double off = std::isfinite(plan.off_from)
                                   ? std::clamp(plan.off_from - plan.period_start, 0.0, phase.period)
                                   : (plan.on_until >= ending + phase.period - phase.tolerance
                                          ? phase.period
                                          : std::numeric_limits<double>::quiet_NaN());
            if (!std::isnan(off)) {
                phase.t_on = off;
                phase.tau = phase.period;
                return pwm_level(params_, phase.tau, phase.t_on, true);
            }
        }
    }
    PwmPhase next = phase;
    const double start = period_of(next, t);
    const double t_on = planned_on_time(t, start, phase.period);
    if (std::isnan(t_on)) {
        return before_edge ? level_before(params_, pwm_phase(params_, duty_at(t), t, reach))
                           : voltage_from_duty(t, duty_at(t), reach);
    }
    phase.t_on = t_on;
    if (before_edge) {
        return level_before(params_, phase);
    }
    snap_to_edge(phase);
    return pwm_level(params_, phase.tau, phase.t_on, false);
}

std::optional<double> PWMVoltageSource::duty_edge(double t, double end, double probe) const {
    const PWMParams& p = params_;
    if (!has_duty_callback() || !std::isfinite(p.frequency) || !(p.frequency > 0.0) || !(end > t)) {
        return std::nullopt;
    }
    PwmPhase at = pwm_phase(p, 0.0, t);
    DutyPlan& plan = kept->duty_plan;
    const double start = period_of(at, t);
    if (!plan.covers(p, start, at.period)) {
        plan = {true, p, start, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    }
    // One turn-off a period, settled once: the levels either side of it follow from it, so a
    // duty that reads on again later in the period (a callback that answers at random, say)
    // changes neither the level nor the steps.
    if (std::isfinite(plan.off_from)) {
        const double edge = plan.off_from;
        return edge > t + at.tolerance && edge <= end ? std::optional<double>(edge) : std::nullopt;
    }
    // The search starts from the latest time the source was read on.
    double from = t;
    if (t <= plan.on_until) {
        if (end <= plan.on_until) {
            return std::nullopt;
        }
        from = plan.on_until;
    }
    double distance_from = turn_off_distance(*this, at, t, from);
    if (from > t) {
        distance_from = std::min(distance_from, -at.tolerance);  // read on before
    } else if (!(distance_from < -at.tolerance)) {
        // Off already (or on its edge), by this reading.
        plan.off_from = start + on_time(p, duty_at(t), at.period);
        return std::nullopt;
    }
    const DutyEdgeSearch found = search_duty_edge(*this, at, t, from, distance_from, end, probe);
    if (found.edge) {
        plan.off_from = *found.edge;
    } else {
        plan.on_until = std::max(plan.on_until, found.on_through);
    }
    return found.edge;
}

bool PWMVoltageSource::state_at(double t) const {
    return voltage_at(t) > (params_.v_high + params_.v_low) * 0.5;
}

double SineVoltageSource::voltage_at(double t) const { return SineWave::of(params_).value_at(t); }

namespace {

// Level of a pulse at phase x (time since the delay, within the period); a phase on a
// corner takes the level after it, or the one before it when before_edges is set.
double pulse_level(const PulseParams& p, double x, bool before_edges) {
    if (before_boundary(x, p.t_rise, before_edges)) {
        return p.v_initial + (x / p.t_rise) * (p.v_pulse - p.v_initial);
    }
    if (before_boundary(x, p.t_rise + p.t_width, before_edges)) {
        return p.v_pulse;
    }
    if (before_boundary(x, p.t_rise + p.t_width + p.t_fall, before_edges)) {
        return p.v_pulse - ((x - p.t_rise - p.t_width) / p.t_fall) * (p.v_pulse - p.v_initial);
    }
    return p.v_initial;
}

// The corners of one pulse, after its start.
std::array<double, 3> pulse_corners(const PulseParams& p) {
    return {p.t_rise, p.t_rise + p.t_width, p.t_rise + p.t_width + p.t_fall};
}

// A rounding error of the time t (a time reached as a sum of steps), never more than a
// millionth of the pulse's shortest segment, nor less than the time axis' own rounding at t
// (far from zero a corner is held no closer than that).
// Within a run, at least its reach, as long as that stays well within the shortest segment
// (a run cannot tell the corners of a shorter one apart anyway).
double pulse_tolerance(const PulseParams& p, double t, double reach) {
    double shortest = std::numeric_limits<double>::infinity();
    for (const double segment : {p.t_rise, p.t_width, p.t_fall, p.period}) {
        if (segment > 0.0) {
            shortest = std::min(shortest, segment);
        }
    }
    const double tolerance = 1e-12 * std::abs(t);
    if (!std::isfinite(tolerance)) {
        return 0.0;
    }
    return std::max({std::min(tolerance, 1e-6 * shortest), time_axis_rounding(t, t), std::min(reach, 0.25 * shortest)});
}

}  // namespace

double PulseVoltageSource::voltage_at(double t, double reach) const {
    const PulseParams& p = params_;
    const double tolerance = pulse_tolerance(p, t, reach);
    if (p.period > 0.0 && t > p.t_delay) {
        t = p.t_delay + period_remainder(t - p.t_delay, p.period);
        if (p.t_delay + p.period - t <= tolerance) {
            t = p.t_delay;
        }
    }
    if (t < p.t_delay) {
        return p.t_delay - t <= tolerance ? pulse_level(p, 0.0, false) : p.v_initial;
    }
    double x = t - p.t_delay;
    for (const double corner : pulse_corners(p)) {
        if (x < corner && corner - x <= tolerance) {
            x = corner;
            break;
        }
    }
    return pulse_level(p, x, false);
}

double PulseVoltageSource::voltage_before(double t, double reach) const {
    const PulseParams& p = params_;
    const double tolerance = pulse_tolerance(p, t, reach);
    if (!(t - p.t_delay > tolerance)) {
        return p.v_initial;
    }
    double x = t - p.t_delay;
    if (p.period > 0.0) {
        x = period_remainder(x, p.period);
        // On a period's start the level before it is the one that ended the last period.
        if (x <= tolerance || p.period - x <= tolerance) {
            x = p.period;
        }
    }
    for (const double corner : pulse_corners(p)) {
        if (x >= corner && x - corner <= tolerance) {
            x = corner;
            break;
        }
    }
    return pulse_level(p, x, true);
}

}  // namespace tarvex::v1
