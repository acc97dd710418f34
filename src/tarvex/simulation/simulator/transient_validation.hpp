#pragma once

#include <cstddef>
#include <optional>

#include <Eigen/Core>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/records/simulation_result.hpp"

namespace tarvex::v1 {

// The failed result for the first unusable input of a transient from x0 (initial state,
// time window, step bounds, the thermal settings when thermal modelling is on, then every
// other option the run reads, a virtual component or switch driver that cannot run as
// built (virtual_component_faults), a periodic source or sampled block whose edges or
// instants the run cannot follow, an output that cannot fit in output_byte_limit bytes and
// a step too short for the time axis to hold at the run's times), or nothing when the run
// may start.
std::optional<SimulationResult> transient_input_failure(const Circuit& circuit, const SimulationOptions& options,
                                                        const Eigen::VectorXd& x0, std::size_t output_byte_limit);

// The failed result for the first unusable option of a transient from the DC operating
// point (DC strategy chain and linear solver, then the options of the run itself), checked
// before the DC point is solved; nothing when there is none.
std::optional<SimulationResult> transient_option_failure(const SimulationOptions& options);

// The failed result for the first virtual component or switch driver of the circuit that
// cannot run as built, or nothing; checked before the DC point too, so that the DC point
// and its fallback do not each fail on it.
std::optional<SimulationResult> transient_circuit_failure(const Circuit& circuit, const SimulationOptions& options);

}  // namespace tarvex::v1
