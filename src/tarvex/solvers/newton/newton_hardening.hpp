#pragma once

#include "tarvex/solvers/newton/newton_options.hpp"

namespace tarvex::v1 {

// The Newton safeguards of switching transients: at least min_iterations iterations,
// automatic damping down to 1e-4 at most, steps limited to at least 10 V and 20 A, a trust
// region (radius at least 8, shrink at most 0.5, expand at least 1.5), no exit on a stall,
// and a whole step taken over the limits where it solves the system. Stronger settings of
// the caller stay; a NaN stays NaN.
void harden_newton_options(NewtonOptions& options, int min_iterations);

}  // namespace tarvex::v1
