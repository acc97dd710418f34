#pragma once

namespace tarvex::v1 {

// One solve of Gmin stepping, kept in the stepper's log when logging is on.
struct GminStepRecord {
    int step = 0;
    double gmin = 0.0;
    bool converged = false;
    int iterations = 0;
    double final_residual = 0.0;
};

// One intermediate solve of source stepping, at source scale `scale` reached with
// increment `step_size`.
struct SourceStepRecord {
    int step = 0;
    double scale = 0.0;
    double step_size = 0.0;
    bool converged = false;
    int iterations = 0;
    double final_residual = 0.0;
};

// One pseudo time step of pseudo-transient continuation.
struct PseudoTransientStepRecord {
    int step = 0;
    double dt = 0.0;
    double final_residual = 0.0;
    bool converged = false;
    int iterations = 0;
};

}  // namespace tarvex::v1
