#pragma once

#include <optional>

#include <Eigen/Core>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/simulation_result.hpp"

namespace tarvex::v1 {

// The failed result for the first unusable input of a transient from x0 (initial state,
// time window, step bounds, then the thermal settings when thermal modelling is on), or
// nothing when the run may start.
std::optional<SimulationResult> transient_input_failure(const Circuit& circuit, const SimulationOptions& options,
                                                        const Eigen::VectorXd& x0);

}  // namespace tarvex::v1
