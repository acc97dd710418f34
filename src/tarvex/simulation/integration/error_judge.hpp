#pragma once

#include <Eigen/Core>

#include "tarvex/simulation/integration/error_memory.hpp"
#include "tarvex/simulation/stepping/richardson_lte_estimator.hpp"
#include "tarvex/solvers/newton/newton_result.hpp"

namespace tarvex::v1 {

class Circuit;
class Stepper;
struct StepMethod;

// A variable step's local error: the method's own model, else the straight-line prediction,
// else the step halved; under order control also by the other order.
class ErrorJudge {
public:
    ErrorJudge(Circuit& circuit, Stepper& stepper, RichardsonLTEEstimator& estimator)
        : circuit(circuit), stepper(stepper), estimator(estimator) {}
    // The estimator outlives the run (shooting compares cycle starts with it): it must not
    // keep a view of this judge's spans.
    ~ErrorJudge() { estimator.spans = {}; }
    ErrorJudge(const ErrorJudge&) = delete;
    ErrorJudge& operator=(const ErrorJudge&) = delete;

    // Negative: none; error_power receives the power of the step it grows with.
    double step_error(bool stiff_profile, double t, const Eigen::VectorXd& x, double dt,
                      const NewtonResult& r, int& error_power);
    // The step backward Euler allows over the trapezoidal rule's; negative without both.
    double preferred_order_ratio(double dt, const Eigen::VectorXd& x_new) const;
    // window: the longest span errors may add up over.
    void start_run(const Eigen::VectorXd& x0, const std::vector<ErrorQuantity>& quantities, double window);
    // The flows' scales follow the accepted step, and the limiting quantity's memory is learnt.
    void accepted(const Eigen::VectorXd& x, const Eigen::VectorXd& x_new, double dt);
    void forget() {
        judged_model = LocalErrorModel{};
        paired_model = LocalErrorModel{};
    }

private:
    double state_error(const StepMethod& method, bool stiff_profile, double t, const Eigen::VectorXd& x, double dt,
                       const NewtonResult& r, int& error_power);
    bool solve_half_step(double t, const Eigen::VectorXd& x, double dt);
    static LocalErrorModel method_model(const StepMethod& method);
    static LocalErrorModel local_error_model(const StepMethod& method, bool stiff_profile);
    // The one step_error took for the same attempt under model, else a fresh one.
    double local_error_of(double dt, const Eigen::VectorXd& x_new, const LocalErrorModel& model) const;

    Circuit& circuit;
    Stepper& stepper;
    RichardsonLTEEstimator& estimator;
    ErrorMemory memory;
    long limiting_quantity = -1;
    // The attempt's local errors and models (order 0: none): its own, and the other order's.
    LocalErrorModel judged_model;
    double judged_local_error = -1.0;
    LocalErrorModel paired_model;
    double paired_local_error = -1.0;
    NewtonResult half_step;
    bool half_step_solved = false;
    // Far from zero the axis may not hold the middle.
    double half_fraction = 0.5;
};

}  // namespace tarvex::v1
