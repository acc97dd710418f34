/*
 * Declares PI and PID controllers, each holding gains, output limits, the accumulated integral,
 * the last clamped output and a clock that measures the step between calls to update. Setters
 * change gains and limits between updates without touching the accumulated state, and reset clears
 * that state and the clock. The three-argument update forms the error as reference minus feedback.
 */
#pragma once

#include "tarvex/core/update_clock.hpp"

namespace tarvex::v1 {

// PI controller with a clamped output and conditional integration as anti-windup.
// The time argument of update is the caller's clock; the step is measured from the
// previous update.
class PIController {
public:
    PIController(double Kp, double Ki, double output_min = 0.0, double output_max = 1.0)
        : kp_(Kp), ki_(Ki), output_min_(output_min), output_max_(output_max) {}

    double Kp() const { return kp_; }
    double Ki() const { return ki_; }
    double output_min() const { return output_min_; }
    double output_max() const { return output_max_; }
    double integral() const { return integral_; }
    double last_output() const { return last_output_; }

    void set_Kp(double kp) { kp_ = kp; }
    // integral_ holds the sum of error times step, not scaled by Ki, so a new Ki rescales the
    // whole integral term at the next update.
    void set_Ki(double ki) { ki_ = ki; }
    void set_output_limits(double min, double max) {
        output_min_ = min;
        output_max_ = max;
    }
    // Preloads the accumulated sum; the next output adds Ki times this value.
    void set_integral(double value) { integral_ = value; }

    double update(double error, double t);
    double update(double reference, double feedback, double t) { return update(reference - feedback, t); }
    void reset();

private:
    double kp_;
    double ki_;
    double output_min_;
    double output_max_;
    double integral_ = 0.0;
    UpdateClock clock_;
    double last_output_ = 0.0;
};

// PID controller: the PI controller's anti-windup plus a first-order filtered derivative,
// d <- alpha * (de / dt) + (1 - alpha) * d.
class PIDController {
public:
    // By default the output lies within [0, 1], and a derivative filter weight of 0.1 gives each
    // new difference quotient a tenth of the filtered derivative.
    PIDController(double Kp, double Ki, double Kd, double output_min = 0.0, double output_max = 1.0,
                  double derivative_filter = 0.1)
        : kp_(Kp), ki_(Ki), kd_(Kd), output_min_(output_min), output_max_(output_max), alpha_(derivative_filter) {}

    double Kp() const { return kp_; }
    double Ki() const { return ki_; }
    double Kd() const { return kd_; }
    double integral() const { return integral_; }
    double last_output() const { return last_output_; }

    void set_gains(double kp, double ki, double kd) {
        kp_ = kp;
        ki_ = ki;
        kd_ = kd;
    }
    void set_output_limits(double min, double max) {
        output_min_ = min;
        output_max_ = max;
    }
    void set_derivative_filter(double alpha);

    double update(double error, double t);
    double update(double reference, double feedback, double t) { return update(reference - feedback, t); }
    void reset();

private:
    double kp_;
    double ki_;
    double kd_;
    double output_min_;
    double output_max_;
    double alpha_;
    double integral_ = 0.0;
    double previous_error_ = 0.0;
    double filtered_derivative_ = 0.0;
    UpdateClock clock_;
    double last_output_ = 0.0;
};

}  // namespace tarvex::v1
