#pragma once

#include "tarvex/core/integrator.hpp"
#include "tarvex/simulation/stepping/step_control_math.hpp"
#include "tarvex/simulation/stepping/timestep_config.hpp"

namespace tarvex::v1 {

// Integrator and companion order the circuit uses at a BDF order.
struct CompanionSelection {
    Integrator integrator;
    int companion_order;
};

// Order below 2: BDF1 with backward-Euler companions; 2 or more: trapezoidal companions.
CompanionSelection companion_for_bdf_order(int order);

// Raised after accurate steps, lowered on inaccurate ones and failures; changes are reported.
struct BDFOrderController {
    BDFOrderController() : BDFOrderController(BDFOrderConfig{}) {}
    explicit BDFOrderController(const BDFOrderConfig& settings)
        : config(settings), order(settings.initial_order) {}

    // initial_order within [1, 2], then [min_order, max_order]; no count of an earlier run.
    void start_run();
    // True when the order changed.
    bool update_after_step(double err, double error_tolerance);
    bool note_failure();
    void cap_order(int max_bdf_order);
    void reset_order();
    // As a run repeating another's steps sets it.
    bool take_order(int value);

    BDFOrderConfig config;
    int order;
    int steps_at_order = 0;
    int failure_count = 0;

private:
    int clamp_order(int value) const { return clamp_low_first(value, config.min_order, config.max_order); }
};

}  // namespace tarvex::v1
