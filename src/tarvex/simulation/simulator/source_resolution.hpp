#pragma once

#include <string>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1 {

// Why a run with these options cannot follow the edges of one of the circuit's periodic
// sources (PWM and pulse sources, pwm_generators), naming the first such source; empty when
// it can follow every one, or when it places no steps on edges (events off). A period
// shorter than the steps its edges need (each at least dt_min, or the rounding of the run's
// times) cannot be followed; nor, on a fixed grid, more edges within one step than the
// sub-steps a step may take.
std::string unresolvable_source(const Circuit& circuit, const SimulationOptions& options);

}  // namespace tarvex::v1
