/*
 * Computes a current-dependent inductance L_sat + (L0 - L_sat) / (1 + (|i| / i_sat)^n), reading
 * each parameter with a default. Example: L0 1e-3, L_sat 2e-4, i equal to i_sat and n 2 give a
 * ratio of 1 and an inductance of 6e-4.
 */
#include "tarvex/core/saturable_inductance.hpp"

#include <algorithm>
#include <cmath>

#include "tarvex/core/mixed_domain_internal.hpp"

namespace tarvex::v1 {

double saturable_inductance(const VirtualComponent& component, double i, double nominal_inductance) {
    using mixed_domain::param_or;
    // The 1e-12 floors keep the companion resistance finite and positive.
    const double l0 = std::max(std::abs(param_or(component, "inductance", nominal_inductance)), 1e-12);
    const double i_sat = param_or(component, "saturation_current", 1.0);
    double l_sat = std::abs(param_or(component, "saturation_inductance", 0.2 * l0));
    l_sat = l_sat < 1e-12 ? 1e-12 : std::min(l0, l_sat);
    // The exponent is clamped to [1, 8].
    const double exponent = std::clamp(param_or(component, "saturation_exponent", 2.0), 1.0, 8.0);
    const double ratio = std::pow(std::abs(i) / std::max(std::abs(i_sat), 1e-12), exponent);
    return std::max(l_sat + (l0 - l_sat) / (1.0 + ratio), 1e-12);
}

}  // namespace tarvex::v1
