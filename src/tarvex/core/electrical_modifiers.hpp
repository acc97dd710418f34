#pragma once

#include <optional>
#include <string>

#include "tarvex/core/virtual_component.hpp"

namespace tarvex::v1 {

// The two virtual components that change the circuit's equations: a saturable
// inductor bends the inductance of its target, a coupled inductor adds the mutual
// inductance of two inductors.

// A saturable_inductor's law with its parameters read once: "inductance" (else the
// target's own), "saturation_current", "saturation_inductance" (else a fifth of the
// inductance) and "saturation_exponent".
struct SaturationLaw {
    std::optional<double> inductance;
    double saturation_current = 1.0;
    std::optional<double> saturation_inductance;
    double exponent = 2.0;

    static SaturationLaw of(const VirtualComponent& component);
    // Inductance at current i of an inductor of nominal inductance L.
    double inductance_at(double i, double L) const;
};

// What the mixed-domain step reports of a modifier, read once when the bindings resolve:
// a coupled inductor's "l1" and "l2" (negative ones as 0) and its "coupling", else "k",
// else 0, kept inside ±0.999; a saturable inductor's law.
struct ModifierBinding {
    double l1 = 0.0;
    double l2 = 0.0;
    double k = 0.0;
    SaturationLaw law;

    static ModifierBinding of(const VirtualComponent& component);
};

// Inductance at current i of an inductor of nominal inductance L under the
// component's saturation law.
double saturable_inductance(const VirtualComponent& component, double i, double L);

// Name of the inductor a saturable_inductor bends: its "target_component", else its own name.
const std::string& saturable_target(const VirtualComponent& component);

// "k" (default 0.98), replaced by "coupling" when present, kept inside ±0.999 so that
// the coupled pair stays invertible.
double coupling_coefficient(const VirtualComponent& component);

}  // namespace tarvex::v1
