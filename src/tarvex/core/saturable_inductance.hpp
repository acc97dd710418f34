#pragma once

#include "tarvex/core/virtual_component.hpp"

namespace tarvex::v1 {

// Inductance of a saturable_inductor at current i: from L0 ("inductance", else the
// nominal L) it falls towards Ls ("saturation_inductance", else 0.2 L0) as
// (|i| / "saturation_current") ^ "saturation_exponent" grows.
double saturable_inductance(const VirtualComponent& component, double i, double nominal_inductance);

}  // namespace tarvex::v1
