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
// pulse period of 0 is a single pulse), and a pulse's delay not negative either: before
// the start the source holds its initial level, and a delay far below zero would leave
// the time since it without the resolution to place an edge.
std::optional<InvalidSourceParameter> invalid_pwm_parameter(const PWMParams& params);
std::optional<InvalidSourceParameter> invalid_pulse_parameter(const PulseParams& params);

}  // namespace tarvex::v1
