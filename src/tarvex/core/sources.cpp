#include <algorithm>
#include <cmath>

#include "tarvex/core/devices.hpp"

namespace tarvex::v1 {

namespace {

double clamp_duty(double duty) { return duty < 0.0 ? 0.0 : std::min(duty, 1.0); }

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

double PWMVoltageSource::duty_at(double t) const {
    if (!duty_callback) {
        return params_.duty;
    }
    if (cache_valid && std::abs(t - cached_callback_time) <= 1e-15 * std::max(std::abs(cached_callback_time), 1.0)) {
        return cached_callback_duty;
    }
    // An empty callable throws std::bad_function_call here; a throwing callback leaves the cache as it was.
    const double duty = clamp_duty((*duty_callback)(t));
    cached_callback_time = t;
    cached_callback_duty = duty;
    cache_valid = true;
    return duty;
}

double PWMVoltageSource::voltage_at(double t) const {
    const double duty = duty_at(t);
    const PWMParams& p = params_;
    const double period = 1.0 / p.frequency;
    const double t_on = std::max(duty * period - p.dead_time, 0.0);
    double tau = std::fmod(t + (p.phase / two_pi) * period, period);
    if (tau < 0.0) {
        tau += period;
    }
    // A time on an edge, reached as a sum of steps, often lies a rounding error before it;
    // within a billionth of a period it counts as on the edge, so that steps aligned with
    // the edges see the same levels in every period.
    const double edge_tolerance = 1e-9 * period;
    if (period - tau <= edge_tolerance) {
        tau = 0.0;
    } else if (tau < t_on && t_on - tau <= edge_tolerance) {
        tau = t_on;
    }
    if (!(p.rise_time > 0.0) && !(p.fall_time > 0.0)) {
        return tau < t_on ? p.v_high : p.v_low;
    }
    if (tau < p.rise_time) {
        return p.v_low + (tau / p.rise_time) * (p.v_high - p.v_low);
    }
    if (tau < t_on) {
        return p.v_high;
    }
    if (tau < t_on + p.fall_time) {
        return p.v_high - ((tau - t_on) / p.fall_time) * (p.v_high - p.v_low);
    }
    return p.v_low;
}

bool PWMVoltageSource::state_at(double t) const {
    return voltage_at(t) > (params_.v_high + params_.v_low) * 0.5;
}

double SineVoltageSource::voltage_at(double t) const {
    return params_.offset + params_.amplitude * std::sin(two_pi * params_.frequency * t + params_.phase);
}

double PulseVoltageSource::voltage_at(double t) const {
    const PulseParams& p = params_;
    if (p.period > 0.0 && t > p.t_delay) {
        t = p.t_delay + std::fmod(t - p.t_delay, p.period);
    }
    if (t < p.t_delay) {
        return p.v_initial;
    }
    const double x = t - p.t_delay;
    if (x < p.t_rise) {
        return p.v_initial + (x / p.t_rise) * (p.v_pulse - p.v_initial);
    }
    if (x < p.t_rise + p.t_width) {
        return p.v_pulse;
    }
    if (x < p.t_rise + p.t_width + p.t_fall) {
        return p.v_pulse - ((x - p.t_rise - p.t_width) / p.t_fall) * (p.v_pulse - p.v_initial);
    }
    return p.v_initial;
}

}  // namespace tarvex::v1
