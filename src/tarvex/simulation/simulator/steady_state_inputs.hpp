#pragma once

#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>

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

// The most steps of the largest step a period may need: a cycle stores a sample per step,
// and a period beyond this many would exhaust memory before it converged.
inline constexpr double max_steps_per_period = 1e7;

// A number as a message shows it: six significant digits.
inline std::string message_number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Whether the run control asks for a stop, waiting while it holds a pause.
inline bool stop_requested(tarvex::SimulationControl* control) {
    if (control == nullptr) {
        return false;
    }
    bool stop = control->should_stop();
    while (!stop && control->is_paused()) {
        control->wait_while_paused();
        stop = control->should_stop();
    }
    return stop;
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
