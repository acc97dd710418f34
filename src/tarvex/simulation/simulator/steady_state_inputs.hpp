#pragma once

#include <cmath>
#include <string>

#include <Eigen/Core>

#include "tarvex/simulation/simulation_enums.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace tarvex::v1::detail {

// What the periodic analyses share: their checks of the period and of the initial state,
// and their DC-seeded form.

inline bool positive_finite_period(double period) { return std::isfinite(period) && period > 0.0; }

// The message of an unusable initial state, or null when x0 holds size finite values.
inline const char* initial_state_problem(const Eigen::VectorXd& x0, Eigen::Index size) {
    if (x0.size() != size) {
        return "Initial state size mismatch";
    }
    if (!x0.allFinite()) {
        return "Initial state contains non-finite values";
    }
    return nullptr;
}

// Runs analysis(x0) from the simulator's DC operating point, or returns a default Result
// that carries the DC failure.
template <typename Result, typename Analysis>
Result from_dc_operating_point(Simulator& simulator, Analysis analysis) {
    const DCAnalysisResult dc = simulator.dc_operating_point();
    if (!dc.success) {
        Result failed;
        failed.diagnostic = SimulationDiagnosticCode::DcOperatingPointFailure;
        failed.message = "DC operating point failed: " + dc.message;
        return failed;
    }
    return analysis(dc.newton_result.solution);
}

}  // namespace tarvex::v1::detail
