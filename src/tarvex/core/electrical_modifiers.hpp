#pragma once

#include <string>
#include <string_view>

#include "tarvex/core/virtual_component.hpp"

namespace tarvex::v1 {

// The two virtual components that change the circuit's equations: a saturable
// inductor bends the inductance of its target, a coupled inductor adds the mutual
// inductance of two inductors.

// Parameter lookups that build no key string, so that assembly allocates nothing;
// nullptr when the key is absent.
const double* find_numeric_param(const VirtualComponent& component, std::string_view key);
const std::string* find_metadata(const VirtualComponent& component, std::string_view key);

// Inductance at current i of an inductor of nominal inductance L under the
// component's saturation law.
double saturable_inductance(const VirtualComponent& component, double i, double L);

// Name of the inductor a saturable_inductor bends: its "target_component", else its own name.
const std::string& saturable_target(const VirtualComponent& component);

// "k" (default 0.98), replaced by "coupling" when present, kept inside ±0.999 so that
// the coupled pair stays invertible.
double coupling_coefficient(const VirtualComponent& component);

}  // namespace tarvex::v1
