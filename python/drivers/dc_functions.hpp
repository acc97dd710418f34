#pragma once

#include <Eigen/Core>

#include "tarvex/core/circuit.hpp"
#include "tarvex/solvers/dc/dc_analysis_result.hpp"
#include "tarvex/solvers/dc/dc_config.hpp"
#include "tarvex/solvers/newton/newton_options.hpp"
#include "tarvex/solvers/newton/newton_result.hpp"

namespace tarvex::v1 {

// One Newton solve of the circuit's DC equations, with a plain sparse LU and no strategy:
// the sources and the switches they drive at t = 0, capacitors open and inductors shorted,
// whatever time, timestep, companions and histories an earlier analysis left in the
// circuit (none of which it changes). The node and branch counts of the options are taken
// from the circuit.
NewtonResult solve_dc_from_guess(Circuit& circuit, const Eigen::VectorXd& x0, const NewtonOptions& options);
NewtonResult solve_dc_from_zero(Circuit& circuit, const NewtonOptions& options);

// The DC operating point of a Simulator over the circuit with default options whose
// strategy chain is config. Leaves the circuit as that simulator leaves it (its DC
// setting: 1e6 s timestep, BDF1).
DCAnalysisResult dc_operating_point_with_config(Circuit& circuit, const DCConvergenceConfig& config);

}  // namespace tarvex::v1
