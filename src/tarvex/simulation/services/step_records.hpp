#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace tarvex::v1 {

// What the transient loop knows about the step it is about to attempt; handed to the
// event scheduler, the recovery manager, the telemetry collector and the segment services.
struct StepAttemptContext {
    int variable_step = 0;  // 1 with variable stepping, 0 on the fixed grid
    double time = 0.0;
    double target_time = 0.0;
    double dt = 0.0;
    double dt_min = 0.0;
    // Further upper bounds for the step end; NaN means absent.
    std::array<double, 3> extra_bounds{std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::quiet_NaN()};
    int attempt = 0;
    int max_attempts = 1;
    bool ends_at_event = false;
};

// What lies at the end the event scheduler gives a step.
enum class StepEndKind {
    // The end asked for, or a bound of the attempt.
    proposed,
    // A source's edge or a sampled block's instant: a level jumps there (or its slope breaks),
    // and integration restarts after it.
    edge,
    // A sine's peak or dip: nothing jumps there. Only a variable step ends on one, so that no
    // step passes over what the source does around it (a peak rectifier's diode conducts only
    // near the peaks).
    turning_point,
};

struct ScheduledStepEnd {
    double time = 0.0;
    StepEndKind kind = StepEndKind::proposed;
};

// Attempts a step may take: max_step_retries + 1 (at least 1), the largest int standing for
// itself rather than overflowing.
inline int attempt_limit(int max_step_retries) {
    if (max_step_retries >= std::numeric_limits<int>::max()) {
        return std::numeric_limits<int>::max();
    }
    return max_step_retries < 0 ? 1 : max_step_retries + 1;
}

// How to retry a failed step.
struct RecoveryPlan {
    int stage = 0;
    double dt = 0.0;
    bool abort = false;
    std::string label;
};

struct AssemblerTelemetry {
    std::uint64_t system_calls = 0;
    std::uint64_t residual_calls = 0;
    double system_seconds = 0.0;
    double residual_seconds = 0.0;
};

}  // namespace tarvex::v1
