#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>

#include "tarvex/simulation/simulation_enums.hpp"
#include "tarvex/simulation/records/simulation_result.hpp"

namespace tarvex::v1 {

// Unlike a transient result, the steady-state results start as failures: only a
// converged analysis sets success.

struct PeriodicSteadyStateResult {
    bool success = false;
    int iterations = 0;
    double residual_norm = 0.0;
    SimulationDiagnosticCode diagnostic = SimulationDiagnosticCode::None;
    Eigen::VectorXd steady_state;
    SimulationResult last_cycle;
    std::string message;
};

struct HarmonicBalanceResult {
    bool success = false;
    int iterations = 0;
    double residual_norm = 0.0;
    SimulationDiagnosticCode diagnostic = SimulationDiagnosticCode::None;
    Eigen::VectorXd solution;
    std::vector<double> sample_times;
    std::string message;
};

}  // namespace tarvex::v1
