#pragma once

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

}  // namespace tarvex::v1
