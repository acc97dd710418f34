#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarvex/core/virtual_component.hpp"

namespace tarvex::v1 {

// Why a pwm_generator with these numbers and words cannot run, as the start of a message
// that its name completes ("frequency must be > 0 for "), or nothing. A timing given as a
// word, or a frequency, phase or dead time that is not a finite number, would pass unseen
// as its default or as no timing at all; a duty and its limits lie within [0, 1].
std::optional<std::string_view> invalid_pwm_generator_numbers(
    const std::unordered_map<std::string, double>& numbers,
    const std::unordered_map<std::string, std::string>& words);

// The message for the first pwm_generator among components that cannot run, naming it and
// the field, whatever built it; empty when every one can.
std::string invalid_pwm_generator(const std::vector<VirtualComponent>& components);

}  // namespace tarvex::v1
