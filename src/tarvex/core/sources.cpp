#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tarvex/core/devices.hpp"
#include "tarvex/core/period_remainder.hpp"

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
    cached_callback_time = std::numeric_limits<double>::quiet_NaN();
    cached_callback_duty = 0.0;
    cache_valid = false;
}

void PWMVoltageSource::set_duty(double duty) {
    params_.duty = clamp_duty(duty);
    duty_callback.reset();
    reset_cache();
}

void PWMVoltageSource::set_duty_callback(DutyCallback callback) {
    duty_callback = std::move(callback);
    reset_cache();
}

void PWMVoltageSource::clear_duty_callback() {
    duty_callback.reset();
    reset_cache();
}

double PWMVoltageSource::callback_duty_at(double t) const {
    if (cache_valid && std::abs(t - cached_callback_time) <= 1e-15 * std::max(std::abs(cached_callback_time), 1.0)) {
        return cached_callback_duty;
    }
    // An empty callable throws std::bad_function_call here; a throwing callback leaves the cache as it was.
    const double duty = clamp_duty(usable_callback_duty((*duty_callback)(t), name(), t));
    cached_callback_time = t;
    cached_callback_duty = duty;
    cache_valid = true;
    return duty;
}

namespace {

// A time on an edge, reached as a sum of steps, often lies a rounding error before it (or,
// for the end of a step clipped onto the edge, after it); within a billionth of a period it
// counts as on the edge, so that steps aligned with the edges see the same levels in every
// period.
constexpr double edge_tolerance = 1e-9;

// a < b, or a <= b for the level just before an edge.
bool before_boundary(double a, double b, bool before_edges) { return before_edges ? a <= b : a < b; }

struct PwmPhase {
    double tau;     // time since the start of the period
    double t_on;
    double period;
    double tolerance;
    double periods;  // whole periods before tau, when counted
    bool counted;
};

PwmPhase pwm_phase(const PWMParams& p, double duty, double t) {
    const double period = 1.0 / p.frequency;
    const double t_on = std::max(duty * period - p.dead_time, 0.0);
    const PeriodPosition at = period_position(t + (p.phase / two_pi) * period, period);
    double tau = at.remainder;
    if (tau < 0.0) {
        tau += period;
    }
    return {tau, t_on, period, edge_tolerance * period, at.periods, at.whole};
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

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The latest time, from t on, known to give the level t gave with these numbers. Without
// ramps the level depends only on the period's stretch (see snap_to_edge), and the shifted
// time, its whole periods and the stretch each never go down as time grows: a later time in
// the same period and stretch as t brackets every time between them with that level. The
// later time is checked, not assumed, from a guess two tolerances short of the stretch's end.
double level_holds_until(const PWMParams& p, double duty, double t, const PwmPhase& at, double tau, int stretch) {
    if (!at.counted || stretch == 2 || p.rise_time > 0.0 || p.fall_time > 0.0) {
        return t;
    }
    const double stretch_end = stretch == 0 ? at.t_on : at.period;
    const double later = t + (stretch_end - 2.0 * at.tolerance - tau);
    if (!(later > t)) {
        return t;
    }
    PwmPhase there = pwm_phase(p, duty, later);
    if (!there.counted || !same_bits(there.periods, at.periods) || snap_to_edge(there) != stretch) {
        return t;
    }
    return later;
}

}  // namespace

double PWMVoltageSource::fresh_voltage_at(double t, double duty) const {
    PwmPhase phase = pwm_phase(params_, duty, t);
    const double tau = phase.tau;
    const int stretch = snap_to_edge(phase);
    const double value = pwm_level(params_, phase.tau, phase.t_on, false);
    last_level = {true, t, duty, params_, value, level_holds_until(params_, duty, t, phase, tau, stretch)};
    return value;
}

double PWMVoltageSource::voltage_before(double t) const {
    PwmPhase phase = pwm_phase(params_, duty_at(t), t);
    // On the period's start the level before it is the one that ended the last period.
    if (phase.tau <= phase.tolerance || phase.period - phase.tau <= phase.tolerance) {
        phase.tau = phase.period;
    } else if (std::abs(phase.tau - phase.t_on) <= phase.tolerance) {
        phase.tau = phase.t_on;
    }
    return pwm_level(params_, phase.tau, phase.t_on, true);
}

bool PWMVoltageSource::state_at(double t) const {
    return voltage_at(t) > (params_.v_high + params_.v_low) * 0.5;
}

double SineVoltageSource::voltage_at(double t) const {
    return params_.offset + params_.amplitude * std::sin(two_pi * params_.frequency * t + params_.phase);
}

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
// millionth of the pulse's shortest segment.
double pulse_tolerance(const PulseParams& p, double t) {
    double shortest = std::numeric_limits<double>::infinity();
    for (const double segment : {p.t_rise, p.t_width, p.t_fall, p.period}) {
        if (segment > 0.0) {
            shortest = std::min(shortest, segment);
        }
    }
    const double tolerance = 1e-12 * std::abs(t);
    return std::isfinite(tolerance) ? std::min(tolerance, 1e-6 * shortest) : 0.0;
}

}  // namespace

double PulseVoltageSource::voltage_at(double t) const {
    const PulseParams& p = params_;
    const double tolerance = pulse_tolerance(p, t);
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

double PulseVoltageSource::voltage_before(double t) const {
    const PulseParams& p = params_;
    const double tolerance = pulse_tolerance(p, t);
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
