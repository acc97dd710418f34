/*
 * Strengthens a NewtonOptions in place for hard transients. Numeric limits move only toward the
 * safer bound, so stronger caller values stay, while the on/off safeguards are forced regardless
 * of the caller's choice.
 */
#include "tarvex/solvers/newton/newton_hardening.hpp"

#include <algorithm>

namespace tarvex::v1 {

void harden_newton_options(NewtonOptions& options, int min_iterations) {
    // std::max and std::min return their first argument when it is NaN.
    options.max_iterations = std::max(options.max_iterations, min_iterations);
    options.min_damping = std::min(options.min_damping, 1e-4);
    options.auto_damping = true;
    options.enable_limiting = true;
    options.max_voltage_step = std::max(options.max_voltage_step, 10.0);
    options.max_current_step = std::max(options.max_current_step, 20.0);
    options.enable_stall_detection = false;
    options.enable_trust_region = true;
    options.trust_radius = std::max(options.trust_radius, 8.0);
    options.trust_shrink = std::min(options.trust_shrink, 0.5);
    options.trust_expand = std::max(options.trust_expand, 1.5);
    // This full-step trial bypasses the limiting and trust region enabled above when the whole
    // step solves the system.
    options.take_solving_full_step = true;
}

}  // namespace tarvex::v1
