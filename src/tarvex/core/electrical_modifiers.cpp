#include "tarvex/core/electrical_modifiers.hpp"

#include <algorithm>
#include <cmath>

namespace tarvex::v1 {

namespace {

constexpr double min_inductance = 1e-12;

}  // namespace

double saturable_inductance(const VirtualComponent& component, double i, double L) {
    const double l0 = std::max(std::abs(numeric_param_or(component, "inductance", L)), min_inductance);
    const double i_sat = numeric_param_or(component, "saturation_current", 1.0);
    double l_sat = std::abs(numeric_param_or(component, "saturation_inductance", 0.2 * l0));
    l_sat = l_sat < min_inductance ? min_inductance : std::min(l0, l_sat);
    const double exponent = std::clamp(numeric_param_or(component, "saturation_exponent", 2.0), 1.0, 8.0);
    const double r = std::pow(std::abs(i) / std::max(std::abs(i_sat), 1e-12), exponent);
    return std::max(l_sat + (l0 - l_sat) / (1.0 + r), min_inductance);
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
