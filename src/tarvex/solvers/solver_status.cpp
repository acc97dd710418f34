/*
 * Turns a SolverStatus into the text of its enumerator's name, one returned literal per case.
 */
#include "tarvex/solvers/solver_status.hpp"

namespace tarvex::v1 {

std::string solver_status_to_string(SolverStatus status) {
    // With no default label, an enumerator left without a case is named Unknown.
    switch (status) {
        case SolverStatus::Success: return "Success";
        case SolverStatus::MaxIterationsReached: return "MaxIterationsReached";
        case SolverStatus::SingularMatrix: return "SingularMatrix";
        case SolverStatus::NumericalError: return "NumericalError";
        case SolverStatus::ConvergenceStall: return "ConvergenceStall";
        case SolverStatus::Diverging: return "Diverging";
    }
    // Reached only for an integer cast to SolverStatus that matches none of the six enumerators.
    return "Unknown";
}

}  // namespace tarvex::v1
