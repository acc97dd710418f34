#pragma once

#include <Eigen/Core>

#include "tarvex/simulation/integration/error_memory.hpp"
#include "tarvex/simulation/stepping/richardson_lte_estimator.hpp"
#include "tarvex/solvers/newton/newton_result.hpp"

namespace tarvex::v1 {

class Circuit;
class Stepper;
struct StepMethod;

// The local error of a solved variable step against the estimator's history, by the
// method's own error model where the history holds enough points, else by the straight-line
// prediction, else by the same step halved. Under order control it also judges the same
// points by the other order, for the order decision after the step.
class ErrorJudge {
public:
    ErrorJudge(Circuit& circuit, Stepper& stepper, RichardsonLTEEstimator& estimator)
        : circuit(circuit), stepper(stepper), estimator(estimator) {}

    // The error ratio of the step of dt from (t, x) to r's solution, taken with the
    // stepper's attempt method (negative: none); error_power receives the power of the step
    // length it grows with. stiff_profile: the stiffness profile holds the run.
    double step_error(bool stiff_profile, double t, const Eigen::VectorXd& x, double dt,
                      const NewtonResult& r, int& error_power);
    // Under order control, for the step that passed: the step backward Euler allows over the
    // step the trapezoidal rule allows, both judged from the same points; negative without
    // both estimates.
    double preferred_order_ratio(double dt, const Eigen::VectorXd& x_new) const;
    // A run starts: its judged quantities and the window their errors may add up over.
    void start_run(const Eigen::VectorXd& x0, const std::vector<ErrorQuantity>& quantities, double window);
    // The step of dt from x to x_new, whose error the last step_error judged, is accepted:
    // the flows' scales follow it, and the memory of the quantity that limited it is learnt
    // (ErrorMemory::learn).
    void accepted(const Eigen::VectorXd& x, const Eigen::VectorXd& x_new, double dt);
    // The judgement of the attempt in progress is no longer of use.
    void forget() {
        judged_model = LocalErrorModel{};
        paired_model = LocalErrorModel{};
    }

private:
    // The error of the judged quantities alone (step_error's first part).
    double state_error(const StepMethod& method, bool stiff_profile, double t, const Eigen::VectorXd& x, double dt,
                       const NewtonResult& r, int& error_power);
    // The same step halved from (t, x) into half_step; false when it cannot be solved.
    bool solve_half_step(double t, const Eigen::VectorXd& x, double dt);
    static LocalErrorModel method_model(const StepMethod& method);
    static LocalErrorModel local_error_model(const StepMethod& method, bool stiff_profile);
    // The estimator's local error of x_new under model: the one step_error took for the same
    // attempt when it judged by that model, else a fresh one.
    double local_error_of(double dt, const Eigen::VectorXd& x_new, const LocalErrorModel& model) const;

    Circuit& circuit;
    Stepper& stepper;
    RichardsonLTEEstimator& estimator;
    ErrorMemory memory;
    // The quantity that set the error of the last step judged by the method's own model.
    long limiting_quantity = -1;
    // The local error step_error took for the attempt in progress, and its model (order 0:
    // none), and under order control the other order's error of the same points.
    LocalErrorModel judged_model;
    double judged_local_error = -1.0;
    LocalErrorModel paired_model;
    double paired_local_error = -1.0;
    // The half step that judges a step without error history, and whether the attempt being
    // judged has one.
    NewtonResult half_step;
    bool half_step_solved = false;
    // Where in the step the half step ends (far from zero the axis may not hold the middle).
    double half_fraction = 0.5;
};

}  // namespace tarvex::v1
