#pragma once

#include <Eigen/Core>

#include "tarvex/core/circuit.hpp"
#include "tarvex/solvers/dc_analysis_result.hpp"
#include "tarvex/solvers/dc_config.hpp"
#include "tarvex/solvers/newton_options.hpp"
#include "tarvex/solvers/newton_result.hpp"

namespace tarvex::v1 {

// One Newton solve of the circuit's equations in their present state (timestep,
// companion order and histories included), with a plain sparse LU and no strategy.
// The node and branch counts of the options are taken from the circuit.
NewtonResult solve_dc_from_guess(Circuit& circuit, const Eigen::VectorXd& x0, const NewtonOptions& options);
NewtonResult solve_dc_from_zero(Circuit& circuit, const NewtonOptions& options);

// The DC operating point with the strategy chain of config and otherwise default
// simulation options, adapted to the circuit as a simulator adapts them. Leaves the
// circuit in its DC setting (1e6 s timestep, BDF1, backward-Euler companions), with the
// control sample period of those options and every electrothermal scale at 1.
DCAnalysisResult dc_operating_point_with_config(Circuit& circuit, const DCConvergenceConfig& config);

}  // namespace tarvex::v1
