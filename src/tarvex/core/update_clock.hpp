#pragma once

namespace tarvex::v1 {

// Time of a control utility's previous update; -1 until the first one, so the first
// update of a fresh or reset utility sees no elapsed time.
struct UpdateClock {
    double last_time = -1.0;

    // Elapsed time since the previous update (0 without one); remembers t.
    double advance(double t) {
        const double dt = last_time >= 0.0 ? t - last_time : 0.0;
        last_time = t;
        return dt;
    }
    void reset() { last_time = -1.0; }
};

}  // namespace tarvex::v1
