#pragma once

#include <cstdint>
#include <functional>

namespace tarvex {

// One progress report of a transient run. The unnamed fields are reserved and carry the
// constants given.
struct SimulationProgress {
    double time = 0.0;     // s, time of the sample just emitted
    double tstop = 0.0;    // s
    double percent = 0.0;  // time * 100 / tstop when tstop > 0, else 0
    std::int64_t samples = 0;
    std::int64_t reserved_count = -1;
    int reserved_level = 0;
    bool reserved_flag = false;
    double elapsed_seconds = 0.0;  // wall clock since the call started
    double reserved_estimate = -1.0;
    std::int64_t reserved_total = -1;
};

// Reports come at most once per min_interval_ms and once per min_samples new samples,
// whichever is later, and once more when the run ends.
struct ProgressCallbackConfig {
    std::function<void(const SimulationProgress&)> callback;
    double min_interval_ms = 0.0;
    int min_samples = 0;
};

}  // namespace tarvex
