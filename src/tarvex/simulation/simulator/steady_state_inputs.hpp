#pragma once

#include <cmath>

#include <Eigen/Core>

#include "tarvex/simulation/simulation_enums.hpp"
#include "tarvex/simulation/simulator/analysis_messages.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace tarvex::v1::detail {

// What the periodic analyses share: their checks of the period and of the initial state,
// and their DC-seeded form.

// Fills result with the first problem of the period or of x0 (which must hold size finite
// values); false when there is none.
template <typename Result>
bool refuse_inputs(Result& result, double period, const Eigen::VectorXd& x0, Eigen::Index size,
                   SimulationDiagnosticCode period_code, const char* period_message,
                   SimulationDiagnosticCode state_code) {
    const char* message = nullptr;
    if (!std::isfinite(period) || period <= 0.0) {
        result.diagnostic = period_code;
        message = period_message;
    } else if (x0.size() != size) {
        result.diagnostic = state_code;
        message = "Initial state size mismatch";
    } else if (!x0.allFinite()) {
        result.diagnostic = state_code;
        message = non_finite_initial_state_message;
    }
    if (message == nullptr) {
        return false;
    }
    result.message = message;
    return true;
}

// Runs analysis(x0) from the DC operating point dc, or returns a default Result that
// carries the DC failure.
template <typename Result, typename Analysis>
Result from_dc_operating_point(const DCAnalysisResult& dc, Analysis analysis) {
    if (!dc.success) {
        Result failed;
        failed.diagnostic = SimulationDiagnosticCode::DcOperatingPointFailure;
        failed.message = dc_operating_point_failure_message(dc.message);
        return failed;
    }
    return analysis(dc.newton_result.solution);
}

}  // namespace tarvex::v1::detail
