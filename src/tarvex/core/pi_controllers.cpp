/*
 * Steps PI and PID controllers: each update takes its step from the clock, adds error times step
 * to the integral unless anti-windup blocks it, then clamps the sum of terms into the output
 * limits. Both controllers share the anti-windup test and the clamp.
 */
#include "tarvex/core/pi_controllers.hpp"

#include <algorithm>

namespace tarvex::v1 {

namespace {

// Anti-windup: the integral stops growing while the unclamped output already lies beyond
// the limit the error pushes it towards.
bool may_integrate(double error, double unclamped, double output_min, double output_max) {
    // With output_max 1, an error of 0.5 and an unclamped output of 1.2 stop integration, while an
    // error of -0.5 at that output integrates and so unwinds the integral.
    return !((error > 0.0 && unclamped > output_max) || (error < 0.0 && unclamped < output_min));
}

// Lower limit first, so inverted limits give output_min.
double limit_output(double y, double output_min, double output_max) {
    if (y < output_min) {
        return output_min;
    }
    return y > output_max ? output_max : y;
}

}  // namespace

double PIController::update(double error, double t) {
    const double dt = clock_.advance(t);
    // The anti-windup test sees the output formed with the integral from before this step.
    if (dt > 0.0 && ki_ != 0.0 && may_integrate(error, kp_ * error + ki_ * integral_, output_min_, output_max_)) {
        integral_ += error * dt;
    }
    last_output_ = limit_output(kp_ * error + ki_ * integral_, output_min_, output_max_);
    return last_output_;
}

void PIController::reset() {
    integral_ = 0.0;
    clock_.reset();
    last_output_ = 0.0;
}

void PIDController::set_derivative_filter(double alpha) { alpha_ = std::clamp(alpha, 0.0, 1.0); }

double PIDController::update(double error, double t) {
    const double dt = clock_.advance(t);
    double derivative_term = 0.0;
    if (dt > 0.0) {
        if (kd_ != 0.0) {
            // A kd of zero leaves filtered_derivative_ untouched, so it resumes from its old value
            // once kd changes.
            filtered_derivative_ = alpha_ * (error - previous_error_) / dt + (1.0 - alpha_) * filtered_derivative_;
            derivative_term = kd_ * filtered_derivative_;
        }
        previous_error_ = error;
        if (ki_ != 0.0 &&
            may_integrate(error, derivative_term + ki_ * integral_ + kp_ * error, output_min_, output_max_)) {
            integral_ += error * dt;
        }
    } else {
        // Recorded on a step of no length too, so the next positive step differentiates from this
        // error.
        previous_error_ = error;
    }
    last_output_ = limit_output(derivative_term + ki_ * integral_ + kp_ * error, output_min_, output_max_);
    return last_output_;
}

void PIDController::reset() {
    integral_ = 0.0;
    previous_error_ = 0.0;
    filtered_derivative_ = 0.0;
    clock_.reset();
    last_output_ = 0.0;
}

}  // namespace tarvex::v1
