#pragma once

#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Core>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/solvers/linear/linear_solver_config.hpp"
#include "tarvex/solvers/newton/newton_options.hpp"

namespace tarvex::v1 {

// What the module-level transient functions return: times, states, success, message.
using TransientTuple = std::tuple<std::vector<double>, std::vector<Eigen::VectorXd>, bool, std::string>;

// The Newton safeguards every module-level transient runs with (more iterations, smaller
// minimum damping, limited steps, a trust region, no stall exit), sized to the circuit. A
// NaN setting stays NaN.
void harden_transient_newton_options(NewtonOptions& options, const Circuit& circuit);

// Complete options for a module-level transient: the caller's Newton options and stack,
// hardened, with TR-BDF2, adaptive steps under error control, step retries, transient Gmin
// and stiffness handling. Reads only the circuit's node and branch counts; checks nothing.
SimulationOptions make_robust_transient_options(const Circuit& circuit, const NewtonOptions& newton_options,
                                                const LinearSolverStackConfig& linear_solver, double t_start,
                                                double t_stop, double dt);

TransientTuple make_transient_tuple(std::vector<double> time, std::vector<Eigen::VectorXd> states, bool success,
                                    std::string message);

}  // namespace tarvex::v1
