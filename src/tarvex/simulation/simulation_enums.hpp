#pragma once

#include <string_view>

#include "tarvex/core/integrator.hpp"

namespace tarvex::v1 {

enum class TimestepMethod : int {
    StepDoubling = 0,
    Richardson = 1,
};

// Fixed macro grid or variable steps (Python name StepMode).
enum class TransientStepMode : int {
    Fixed = 0,
    Variable = 1,
};

enum class ControlUpdateMode : int {
    Auto = 0,
    Continuous = 1,
    Discrete = 2,
};

enum class FormulationMode : int {
    ProjectedWrapper = 0,
    Direct = 1,
};

enum class ThermalCouplingPolicy : int {
    LossOnly = 0,
    LossWithTemperatureScaling = 1,
};

enum class ThermalNetworkKind : int {
    SingleRC = 0,
    Foster = 1,
    Cauer = 2,
};

enum class SimulationEventType : int {
    SwitchOn = 0,
    SwitchOff = 1,
    ConvergenceWarning = 2,
    TimestepChange = 3,
};

enum class FallbackReasonCode : int {
    NewtonFailure = 0,
    LTERejection = 1,
    EventSplit = 2,
    StiffnessBackoff = 3,
    TransientGminEscalation = 4,
    MaxRetriesExceeded = 5,
};

enum class SimulationDiagnosticCode : int {
    None = 0,
    DcOperatingPointFailure = 1,
    InvalidInitialState = 2,
    InvalidTimeWindow = 3,
    InvalidTimestep = 4,
    InvalidThermalConfiguration = 5,
    UserStopRequested = 6,
    TransientStepFailure = 7,
    PeriodicInvalidPeriod = 8,
    PeriodicInvalidInitialState = 9,
    PeriodicCycleFailure = 10,
    PeriodicNoConvergence = 11,
    HarmonicInvalidPeriod = 12,
    HarmonicInvalidInitialState = 13,
    HarmonicDifferentiationFailure = 14,
    HarmonicSolverFailure = 15,
};

// "direct" for Direct, "projected_wrapper" for every other value.
std::string_view formulation_mode_to_string(FormulationMode mode);

// The snake_case text a failed result carries in backend_telemetry.failure_reason;
// empty for None and for values outside the enumeration.
std::string_view failure_reason_name(SimulationDiagnosticCode code);

}  // namespace tarvex::v1
