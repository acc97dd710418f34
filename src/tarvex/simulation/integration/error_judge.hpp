#pragma once

#include <Eigen/Core>

#include "tarvex/simulation/stepping/richardson_lte_estimator.hpp"
#include "tarvex/solvers/newton/newton_result.hpp"

namespace tarvex::v1 {

class Circuit;
class Stepper;
struct BDFOrderController;

// How the attempt being judged was taken, as its local error depends on it.
struct JudgedMethod {
    bool one_step = false;        // on backward Euler after a restart
    bool order_control = false;   // the BDF order picked the companions
    bool stiff_profile = false;   // the stiffness profile holds the run on its method
};

// The local error of a solved variable step against the estimator's history, by the
// method's own error model where the history holds enough points, else by the straight-line
// prediction, else by the same step halved. Under order control it also judges the same
// points by the other order, for the order decision after the step.
class ErrorJudge {
public:
    ErrorJudge(Circuit& circuit, Stepper& stepper, RichardsonLTEEstimator& estimator, BDFOrderController& orders)
        : circuit(circuit), stepper(stepper), estimator(estimator), orders(orders) {}

    // The error ratio of the step of dt from (t, x) to r's solution (negative: none);
    // error_power receives the power of the step length it grows with.
    double step_error(const JudgedMethod& method, double t, const Eigen::VectorXd& x, double dt,
                      const NewtonResult& r, int& error_power);
    // Under order control, for the step that passed: the step backward Euler allows over the
    // step the trapezoidal rule allows, both judged from the same points; negative without
    // both estimates.
    double preferred_order_ratio(double dt, const Eigen::VectorXd& x_new) const;
    // The judgement of the attempt in progress is no longer of use.
    void forget() {
        judged_model = LocalErrorModel{};
        paired_model = LocalErrorModel{};
    }

private:
    LocalErrorModel method_model(const JudgedMethod& method) const;
    LocalErrorModel local_error_model(const JudgedMethod& method) const;
    // The span a step of dt to x_new by a method of the given order (1 or 2) spends its share
    // of the tolerance over: as long as the derivative its quantities' errors follow holds
    // (their rates for the first order, their bends for the second), at most the run's
    // window; 0 for the window itself.
    double rate_horizon(const Eigen::VectorXd& x_new, double dt, int order) const;
    // The estimator's local error of x_new under model: the one step_error took for the same
    // attempt when it judged by that model, else a fresh one.
    double local_error_of(double dt, const Eigen::VectorXd& x_new, const LocalErrorModel& model) const;

    Circuit& circuit;
    Stepper& stepper;
    RichardsonLTEEstimator& estimator;
    BDFOrderController& orders;
    // The local error step_error took for the attempt in progress, and its model (order 0:
    // none), and under order control the other order's error of the same points.
    LocalErrorModel judged_model;
    double judged_local_error = -1.0;
    LocalErrorModel paired_model;
    double paired_local_error = -1.0;
    // The half step that judges a step without error history.
    NewtonResult half_step;
};

}  // namespace tarvex::v1
