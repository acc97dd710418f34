/*
 * Tracks a run's BDF order within [min_order, max_order]. The order rises after enough steps at
 * one order whose error ratio is below a threshold, and falls on a large ratio or a failure.
 * Capping, resetting or taking an order from elsewhere also moves it. Every change restarts
 * steps_at_order, and the bool results tell the caller when the order moved.
 * companion_for_bdf_order maps an order to its integrator.
 */
#include "tarvex/simulation/stepping/bdf_order_controller.hpp"

#include <algorithm>

#include "tarvex/simulation/stepping/step_control_math.hpp"

namespace tarvex::v1 {

CompanionSelection companion_for_bdf_order(int order) {
    if (order < 2) {
        return {Integrator::BDF1, 1};
    }
    return {Integrator::Trapezoidal, 2};
}

void BDFOrderController::start_run() {
    // The starting order is first limited to 1 or 2, then to the configured range.
    order = clamp_order(std::clamp(config.initial_order, 1, 2));
    steps_at_order = 0;
    failure_count = 0;
}

bool BDFOrderController::update_after_step(double err, double error_tolerance) {
    const double ratio = error_ratio(err, error_tolerance);
    ++steps_at_order;
    failure_count = 0;
    const int before = order;
    // Raising is tried first. Example: max_order 2, steps_before_increase 5 and order 1 after five
    // steps below the threshold give order 2.
    if (order < config.max_order && steps_at_order >= config.steps_before_increase &&
        ratio < config.order_increase_threshold) {
        ++order;
    } else if (order > config.min_order && ratio > config.order_decrease_threshold) {
        --order;
    }
    if (order == before) {
        return false;
    }
    steps_at_order = 0;
    return true;
}

bool BDFOrderController::note_failure() {
    ++failure_count;
    // At min_order a failure cannot lower the order, so false tells the caller nothing changed.
    if (order <= config.min_order) {
        return false;
    }
    --order;
    steps_at_order = 0;
    return true;
}

void BDFOrderController::cap_order(int max_bdf_order) {
    order = clamp_order(std::min(order, max_bdf_order));
    steps_at_order = 0;
}

void BDFOrderController::reset_order() {
    order = clamp_order(1);
    steps_at_order = 0;
}

bool BDFOrderController::take_order(int value) {
    const int taken = clamp_order(value);
    if (taken == order) {
        return false;
    }
    order = taken;
    steps_at_order = 0;
    return true;
}

}  // namespace tarvex::v1
