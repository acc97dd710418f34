/*
 * Maps formulation modes and diagnostic codes to the text names results carry. The diagnostic
 * switch names every enumerator; None and any value outside the enumeration give an empty view.
 */
#include "tarvex/simulation/simulation_enums.hpp"

namespace tarvex::v1 {

std::string_view formulation_mode_to_string(FormulationMode mode) {
    // Only Direct is tested, so any other value, including an out-of-range cast, reads as
    // projected_wrapper.
    return mode == FormulationMode::Direct ? "direct" : "projected_wrapper";
}

std::string_view failure_reason_name(SimulationDiagnosticCode code) {
    switch (code) {
        case SimulationDiagnosticCode::DcOperatingPointFailure: return "dc_operating_point_failure";
        case SimulationDiagnosticCode::InvalidInitialState: return "invalid_initial_state";
        case SimulationDiagnosticCode::InvalidTimeWindow: return "invalid_time_window";
        case SimulationDiagnosticCode::InvalidTimestep: return "invalid_timestep";
        case SimulationDiagnosticCode::InvalidThermalConfiguration: return "invalid_thermal_configuration";
        case SimulationDiagnosticCode::UserStopRequested: return "user_stop_requested";
        case SimulationDiagnosticCode::TransientStepFailure: return "transient_step_failure";
        case SimulationDiagnosticCode::PeriodicInvalidPeriod: return "periodic_invalid_period";
        case SimulationDiagnosticCode::PeriodicInvalidInitialState: return "periodic_invalid_initial_state";
        case SimulationDiagnosticCode::PeriodicCycleFailure: return "periodic_cycle_failure";
        case SimulationDiagnosticCode::PeriodicNoConvergence: return "periodic_no_convergence";
        case SimulationDiagnosticCode::HarmonicInvalidPeriod: return "harmonic_invalid_period";
        case SimulationDiagnosticCode::HarmonicInvalidInitialState: return "harmonic_invalid_initial_state";
        // The text is shortened rather than spelled from the enumerator name, so callers matching
        // on it must use exactly this string.
        case SimulationDiagnosticCode::HarmonicDifferentiationFailure: return "harmonic_diff_matrix_failure";
        case SimulationDiagnosticCode::HarmonicSolverFailure: return "harmonic_solver_failure";
        // Breaks out so that None shares the empty result with unknown values.
        case SimulationDiagnosticCode::None: break;
    }
    // A default-constructed view: empty, with a null data pointer.
    return {};
}

}  // namespace tarvex::v1
