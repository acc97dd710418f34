#pragma once

#include <optional>
#include <string>

#include "tarvex/core/source_params.hpp"

namespace tarvex::v1 {

// A waveform parameter no source can use, and the rule it breaks: the message is
// field + " " + rule, for example "frequency must be > 0".
struct InvalidSourceParameter {
    const char* field;
    const char* rule;

    std::string message() const { return std::string(field) + " " + rule; }
};

// The first unusable field in declaration order, or nothing. Every value must be finite;
// a PWM frequency positive with a finite period; times, widths and periods not negative (a
// pulse period of 0 is a single pulse); a pulse's delay may be negative, but not so far
// below zero that the time since it loses the resolution to place an edge.
std::optional<InvalidSourceParameter> invalid_pwm_parameter(const PWMParams& params);
std::optional<InvalidSourceParameter> invalid_sine_parameter(const SineParams& params);
std::optional<InvalidSourceParameter> invalid_pulse_parameter(const PulseParams& params);

// The same checks for a builder, or for a change to a source's record: std::invalid_argument
// with the message of the first field that breaks its rule.
void require_valid_source(const PWMParams& params);
void require_valid_source(const SineParams& params);
void require_valid_source(const PulseParams& params);

}  // namespace tarvex::v1
