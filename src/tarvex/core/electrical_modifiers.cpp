/*
 * Reads the parameters of a saturable or coupled inductor from its virtual component and evaluates
 * the saturation law. SaturationLaw::of and ModifierBinding::of read the parameters once into
 * plain values; inductance_at turns a current into an inductance, and saturable_inductance reads
 * the law anew on every call.
 */
#include "tarvex/core/electrical_modifiers.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace tarvex::v1 {

namespace {

// Floor for the nominal, saturated and returned inductances, so a zero or negative parameter never
// yields a zero inductance.
constexpr double min_inductance = 1e-12;

}  // namespace

namespace {

std::optional<double> optional_param(const VirtualComponent& component, std::string_view key) {
    const double* value = find_numeric_param(component, key);
    return value != nullptr ? std::optional<double>(*value) : std::nullopt;
}

}  // namespace

SaturationLaw SaturationLaw::of(const VirtualComponent& component) {
    SaturationLaw law;
    law.inductance = optional_param(component, "inductance");
    law.saturation_current = numeric_param_or(component, "saturation_current", 1.0);
    law.saturation_inductance = optional_param(component, "saturation_inductance");
    law.exponent = numeric_param_or(component, "saturation_exponent", 2.0);
    return law;
}

ModifierBinding ModifierBinding::of(const VirtualComponent& component) {
    ModifierBinding p;
    p.l1 = std::max(optional_param(component, "l1").value_or(0.0), 0.0);
    p.l2 = std::max(optional_param(component, "l2").value_or(0.0), 0.0);
    // "coupling" wins over "k"; with neither present the coefficient is 0 here, where
    // coupling_coefficient defaults to 0.98; the clamp keeps |k| below 1.
    p.k = std::clamp(optional_param(component, "coupling").value_or(optional_param(component, "k").value_or(0.0)),
                     -0.999, 0.999);
    p.law = SaturationLaw::of(component);
    return p;
}

double SaturationLaw::inductance_at(double i, double L) const {
    const double l0 = std::max(std::abs(inductance.value_or(L)), min_inductance);
    double l_sat = std::abs(saturation_inductance.value_or(0.2 * l0));
    // l_sat is kept between the floor and l0, so the inductance falls with current and never rises
    // above l0.
    l_sat = l_sat < min_inductance ? min_inductance : std::min(l0, l_sat);
    const double clamped_exponent = std::clamp(exponent, 1.0, 8.0);
    // Example: l0 = 1e-3, saturation_current 1, exponent 2, so l_sat defaults to 2e-4; at i = 1, r
    // = 1 and the result is 2e-4 + 8e-4 / 2 = 6e-4. At i = 0 it is l0, and it tends to l_sat as
    // |i| grows.
    const double r = std::pow(std::abs(i) / std::max(std::abs(saturation_current), 1e-12), clamped_exponent);
    return std::max(l_sat + (l0 - l_sat) / (1.0 + r), min_inductance);
}

double saturable_inductance(const VirtualComponent& component, double i, double L) {
    return SaturationLaw::of(component).inductance_at(i, L);
}

const std::string& saturable_target(const VirtualComponent& component) {
    const std::string* target = find_metadata(component, "target_component");
    return target != nullptr ? *target : component.name;
}

double coupling_coefficient(const VirtualComponent& component) {
    const double k = numeric_param_or(component, "coupling", numeric_param_or(component, "k", 0.98));
    return std::clamp(k, -0.999, 0.999);
}

}  // namespace tarvex::v1
