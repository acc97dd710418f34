#pragma once

#include <string>

namespace tarvex::v1 {

// Outcome of one Jacobian-free Newton-Krylov step.
struct JfnkResult {
    bool success = false;
    int iterations = 0;
    int restarts = 0;
    double residual = 0.0;  // last residual estimate of the Krylov solve
    std::string error;
};

}  // namespace tarvex::v1
