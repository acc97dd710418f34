#pragma once

#include <string>

namespace tarvex::v1 {

// Outcome of a Newton solve.
enum class SolverStatus : int {
    Success = 0,
    MaxIterationsReached = 1,
    SingularMatrix = 2,
    NumericalError = 3,
    ConvergenceStall = 4,
    Diverging = 5,
};

// The enumerator name, or "Unknown" for a value outside the enumeration.
std::string solver_status_to_string(SolverStatus status);

}  // namespace tarvex::v1
