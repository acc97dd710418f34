#pragma once

#include <string>

#include "tarvex/core/virtual_component.hpp"

namespace tarvex::v1 {

// The two virtual components that change the circuit's equations: a saturable
// inductor bends the inductance of its target, a coupled inductor adds the mutual
// inductance of two inductors.

// Inductance at current i of an inductor of nominal inductance L under the
// component's saturation law.
double saturable_inductance(const VirtualComponent& component, double i, double L);

// Name of the inductor a saturable_inductor bends: its "target_component", else its own name.
const std::string& saturable_target(const VirtualComponent& component);

// "k" (default 0.98), replaced by "coupling" when present, kept inside ±0.999 so that
// the coupled pair stays invertible.
double coupling_coefficient(const VirtualComponent& component);

}  // namespace tarvex::v1
