/*
 * Checks the waveform parameters of PWM, sine and pulse sources field by field, reports the first
 * field that breaks its rule as an InvalidSourceParameter, and wraps each check in a
 * require_valid_source that throws. first_invalid walks the fields in the order it is given and
 * tests finiteness before any bound, so a NaN or infinity is always reported as "must be finite".
 * The PWM check runs in two parts, so its period test runs only once the frequency is known to be
 * finite and positive.
 */
#include "tarvex/core/source_param_checks.hpp"

#include <cmath>
#include <algorithm>
#include <initializer_list>
#include <limits>
#include <stdexcept>

namespace tarvex::v1 {

namespace {

// The bounds are written as negated comparisons, so NaN would fail them too, though the finiteness
// test always reports it first.
enum class Bound { any, positive, not_negative };

struct Field {
    const char* name;
    double value;
    Bound bound;
};

// Stops at the first failing field and never looks at the rest, so the order of the list is the
// order of reporting.
std::optional<InvalidSourceParameter> first_invalid(std::initializer_list<Field> fields) {
    for (const Field& f : fields) {
        if (!std::isfinite(f.value)) {
            return InvalidSourceParameter{f.name, "must be finite"};
        }
        if (f.bound == Bound::positive && !(f.value > 0.0)) {
            return InvalidSourceParameter{f.name, "must be > 0"};
        }
        if (f.bound == Bound::not_negative && !(f.value >= 0.0)) {
            return InvalidSourceParameter{f.name, "must be >= 0"};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<InvalidSourceParameter> invalid_pwm_parameter(const PWMParams& p) {
    if (auto invalid = first_invalid({{"v_high", p.v_high, Bound::any},
                                      {"v_low", p.v_low, Bound::any},
                                      {"frequency", p.frequency, Bound::positive}})) {
        return invalid;
    }
    // A finite positive frequency can still be so small, for example 1e-310, that 1.0 / frequency
    // overflows to infinity.
    if (!std::isfinite(1.0 / p.frequency)) {
        return InvalidSourceParameter{"frequency", "must be large enough for a finite period"};
    }
    return first_invalid({{"duty", p.duty, Bound::any},
                          {"phase", p.phase, Bound::any},
                          {"dead_time", p.dead_time, Bound::not_negative},
                          {"rise_time", p.rise_time, Bound::not_negative},
                          {"fall_time", p.fall_time, Bound::not_negative}});
}

std::optional<InvalidSourceParameter> invalid_sine_parameter(const SineParams& p) {
    // Frequency and phase only need to be finite here, so a zero or negative sine frequency
    // passes.
    return first_invalid({{"amplitude", p.amplitude, Bound::any},
                          {"offset", p.offset, Bound::any},
                          {"frequency", p.frequency, Bound::any},
                          {"phase", p.phase, Bound::any}});
}

std::optional<InvalidSourceParameter> invalid_pulse_parameter(const PulseParams& p) {
    if (auto invalid = first_invalid({{"v_initial", p.v_initial, Bound::any},
                                      {"v_pulse", p.v_pulse, Bound::any},
                                      {"t_delay", p.t_delay, Bound::any},
                                      {"t_rise", p.t_rise, Bound::not_negative},
                                      {"t_fall", p.t_fall, Bound::not_negative},
                                      {"t_width", p.t_width, Bound::not_negative},
                                      {"period", p.period, Bound::not_negative}})) {
        return invalid;
    }
    // A negative delay shifts the waveform back in time, as a phase does; the time since it
    // must keep a millionth of the shortest of the pulse's own times.
    if (p.t_delay < 0.0) {
        // Zero-length spans are skipped; if all four are zero, shortest stays infinite and no
        // negative delay is rejected.
        double shortest = std::numeric_limits<double>::infinity();
        for (const double span : {p.t_rise, p.t_fall, p.t_width, p.period}) {
            if (span > 0.0) {
                shortest = std::min(shortest, span);
            }
        }
        // With the default t_rise of 1e-9 as the shortest span, 1e-6 * shortest is 1e-15; divided
        // by epsilon (about 2.2e-16), any delay below about -4.5 s fails.
        if (-p.t_delay * std::numeric_limits<double>::epsilon() > 1e-6 * shortest) {
            return InvalidSourceParameter{"t_delay", "is too far below zero to place the pulse's edges"};
        }
    }
    return std::nullopt;
}

namespace {

void require_none(const std::optional<InvalidSourceParameter>& invalid) {
    if (invalid) {
        // The exception text is message(), that is field + " " + rule.
        throw std::invalid_argument(invalid->message());
    }
}

}  // namespace

void require_valid_source(const PWMParams& params) { require_none(invalid_pwm_parameter(params)); }

void require_valid_source(const SineParams& params) { require_none(invalid_sine_parameter(params)); }

void require_valid_source(const PulseParams& params) { require_none(invalid_pulse_parameter(params)); }

}  // namespace tarvex::v1
