#pragma once

#include <Eigen/Core>

#include "tarvex/core/circuit.hpp"
#include "tarvex/solvers/newton_options.hpp"
#include "tarvex/solvers/newton_result.hpp"

namespace tarvex::v1 {

// One Newton solve of the circuit's equations in their present state (timestep,
// companion order and histories included), with a plain sparse LU and no strategy.
// The node and branch counts of the options are taken from the circuit.
NewtonResult solve_dc_from_guess(Circuit& circuit, const Eigen::VectorXd& x0, const NewtonOptions& options);
NewtonResult solve_dc_from_zero(Circuit& circuit, const NewtonOptions& options);

}  // namespace tarvex::v1
