#pragma once

#include <Eigen/Core>

#include "drivers/transient_options.hpp"
#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/simulation_control.hpp"

namespace tarvex::v1 {

// One Simulator run over the circuit with the robust module-level options, reduced to
// (times, states, success, message). Bad inputs come back as a failed tuple; an exception
// of the simulator's construction propagates. The circuit is claimed for the run
// (AnalysisClaim), so it refuses a second run and every change meanwhile. control, when
// given, is polled between steps and may stop the run.
TransientTuple run_transient_simple(Circuit& circuit, double t_start, double t_stop, double dt,
                                    const Eigen::VectorXd& x0, const NewtonOptions& newton_options,
                                    const LinearSolverStackConfig& linear_solver,
                                    tarvex::SimulationControl* control = nullptr);
// The same from the DC operating point the simulator computes (with its start-up fallback).
TransientTuple run_transient_simple_auto_initial(Circuit& circuit, double t_start, double t_stop, double dt,
                                                 const NewtonOptions& newton_options,
                                                 const LinearSolverStackConfig& linear_solver,
                                                 tarvex::SimulationControl* control = nullptr);

}  // namespace tarvex::v1
