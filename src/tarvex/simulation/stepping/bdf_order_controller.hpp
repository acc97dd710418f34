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

// Integration order of a run with BDF order control: raised after enough accurate steps,
// lowered on inaccurate steps and on failures, capped and reset by the recovery ladder.
// The operations that change the order report it; the stepper then takes the companions of the
// new order (companion_for_bdf_order).
struct BDFOrderController {
    BDFOrderController() : BDFOrderController(BDFOrderConfig{}) {}
    explicit BDFOrderController(const BDFOrderConfig& settings)
        : config(settings), order(settings.initial_order) {}

    // Starting order: initial_order within [1, 2], then within [min_order, max_order]; no
    // step at it yet and no failure counted, whatever an earlier run left.
    void start_run();
    // err: the estimate of the accepted state against the history it was pushed into;
    // error_tolerance: the run's timestep error tolerance. True when the order changed.
    bool update_after_step(double err, double error_tolerance);
    // A failed step attempt handled by the recovery ladder. True when the order changed.
    bool note_failure();
    // The stiffness profile's cap.
    void cap_order(int max_bdf_order);
    // Back to first order, as switching back-off and global recovery do.
    void reset_order();
    // The order a step is to be taken at, within [min_order, max_order], as a run that
    // repeats the steps of another sets it. True when the order changed.
    bool take_order(int value);

    BDFOrderConfig config;
    int order;
    int steps_at_order = 0;
    int failure_count = 0;

private:
    int clamp_order(int value) const { return clamp_low_first(value, config.min_order, config.max_order); }
};

}  // namespace tarvex::v1
