/*
 * Checks the numbers of pwm_generator components before a run and returns the first problem found,
 * as a message prefix that the component's name completes. The checks run in a fixed order, so
 * only a component's first failure is reported, and components are scanned in the order given.
 */
#include "tarvex/core/pwm_generator_checks.hpp"

#include <array>
#include <cmath>

namespace tarvex::v1 {

namespace {

struct GeneratorNumber {
    const char* key;
    std::string_view not_a_number;
};

// Timing keys that must not appear among the words; the first one found decides the message.
constexpr std::array<GeneratorNumber, 4> generator_numbers{{
    {"frequency", "frequency must be a number for "},
    {"duty", "duty must be a number for "},
    {"phase", "phase must be a number for "},
    {"dead_time", "dead_time must be a number for "},
}};

double number_or(const std::unordered_map<std::string, double>& numbers, const std::string& key, double fallback) {
    const auto it = numbers.find(key);
    return it == numbers.end() ? fallback : it->second;
}

}  // namespace

std::optional<std::string_view> invalid_pwm_generator_numbers(
    const std::unordered_map<std::string, double>& numbers,
    const std::unordered_map<std::string, std::string>& words) {
    for (const GeneratorNumber& number : generator_numbers) {
        if (words.contains(number.key)) {
            return number.not_a_number;
        }
    }
    const double frequency = number_or(numbers, "frequency", 1000.0);
    // The negated comparison makes a NaN frequency fail here too; an absent one takes the 1000
    // default and passes.
    if (!(frequency > 0.0)) {
        return "frequency must be > 0 for ";
    }
    // An infinite frequency left the switch on; a NaN phase or dead time counted as none.
    if (!std::isfinite(frequency)) {
        return "frequency must be finite for ";
    }
    if (!std::isfinite(number_or(numbers, "phase", 0.0))) {
        return "phase must be finite for ";
    }
    if (!std::isfinite(number_or(numbers, "dead_time", 0.0))) {
        return "dead_time must be finite for ";
    }
    // A duty is checked only when it is given, and a NaN duty fails the range test.
    if (const auto duty = numbers.find("duty"); duty != numbers.end() && !(duty->second >= 0.0 && duty->second <= 1.0)) {
        return "duty must be in [0, 1] for ";
    }
    const double duty_min = number_or(numbers, "duty_min", 0.0);
    const double duty_max = number_or(numbers, "duty_max", 1.0);
    // For example, duty_min 0.6 with duty_max 0.4 fails, and so does a NaN limit.
    if (!(duty_min >= 0.0 && duty_min <= duty_max && duty_max <= 1.0)) {
        return "duty_min/duty_max must satisfy 0 <= duty_min <= duty_max <= 1 for ";
    }
    return std::nullopt;
}

std::string invalid_pwm_generator(const std::vector<VirtualComponent>& components) {
    for (const VirtualComponent& component : components) {
        if (component.type != "pwm_generator") {
            continue;
        }
        if (const auto invalid = invalid_pwm_generator_numbers(component.numeric_params, component.metadata)) {
            // The view refers to a string literal, so it is still valid here. A zero frequency on
            // a component named pwm1 gives "frequency must be > 0 for pwm1".
            return std::string(*invalid) + component.name;
        }
    }
    return {};
}

}  // namespace tarvex::v1
