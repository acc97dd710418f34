#pragma once

#include <string>

#include "tarvex/solvers/dc/dc_config.hpp"
#include "tarvex/solvers/linear/linear_solver_telemetry.hpp"
#include "tarvex/solvers/newton/newton_result.hpp"

namespace tarvex::v1 {

// Outcome of a DC operating-point analysis: the Newton result of the strategy that reported
// last, which strategy that was, and the telemetry of its linear solver when it ended.
struct DCAnalysisResult {
    NewtonResult newton_result;
    // Continuation strategies name themselves; the direct solve and random restarts leave Direct.
    DCStrategy strategy_used = DCStrategy::Direct;
    int random_restarts = 0;
    int total_newton_iterations = 0;
    bool success = false;
    std::string message;
    LinearSolverTelemetry linear_solver_telemetry;
};

}  // namespace tarvex::v1
