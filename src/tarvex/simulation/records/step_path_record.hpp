#pragma once

#include <string>

namespace tarvex::v1 {

// Which way the last step was taken and why; the transient loop turns it into backend
// counters and trace labels.
struct StepPathRecord {
    int kind = 1;  // 0: segment path, 1: a Newton solve (direct, multistage or fallback)
    std::string label = "init";
    // A Newton step whose label tells of a segment step found not admissible; set with the
    // label, so that counting such steps reads no string.
    bool not_admissible = false;
    bool model_cache_hit = false;
    bool segment_attempted = false;
    bool factor_cache_hit = false;
    bool factor_cache_miss = false;
    std::string invalidation_reason;  // "topology_changed", "numeric_instability" or empty
};

}  // namespace tarvex::v1
