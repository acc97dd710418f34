#pragma once

#include "tarvex/core/edge_search.hpp"
#include "tarvex/core/source_params.hpp"

namespace tarvex::v1 {

// A sine source's wave, offset + amplitude sin(2 pi frequency t + phase), in the one form its
// level and its turning points are both read from: frequency >= 0 and phase in [0, 2 pi). A
// negative frequency runs the same wave, sin(-w t + p) = -sin(w t - p); a phase of many turns
// is its remainder (reduced_phase).
struct SineWave {
    double amplitude = 0.0;
    double offset = 0.0;
    double frequency = 0.0;
    double phase = 0.0;

    static SineWave of(const SineParams& params);

    double value_at(double t) const;
    // The earliest peak or dip the search admits, EdgeSearch::none for a wave that does not
    // turn (no amplitude, no frequency).
    double next_turning_point(const EdgeSearch& search) const;
    // 0 for a wave that does not repeat.
    double period() const;
};

}  // namespace tarvex::v1
