#pragma once

#include <vector>

#include <Eigen/Core>

#include "tarvex/simulation/integration/error_weights.hpp"
#include "tarvex/simulation/stepping/richardson_lte_estimator.hpp"
#include "tarvex/solvers/newton/newton_result.hpp"

namespace tarvex::v1 {

class Circuit;
class Stepper;
struct StepMethod;

// A variable step's local error: the method's own model, else the straight-line prediction,
// else the step halved; under order control also by the other order. Each judged quantity is
// held to its weight for the step (ErrorWeights), which counts the error the run carries.
class ErrorJudge {
public:
    ErrorJudge(Circuit& circuit, Stepper& stepper, RichardsonLTEEstimator& estimator)
        : circuit(circuit), stepper(stepper), estimator(estimator) {}
    ErrorJudge(const ErrorJudge&) = delete;
    ErrorJudge& operator=(const ErrorJudge&) = delete;

    // Negative: none; error_power receives the power of the step it grows with, which both the
    // acceptance and the retry rules size the next step by.
    double step_error(bool stiff_profile, double t, const Eigen::VectorXd& x, double dt,
                      const NewtonResult& r, int& error_power);
    // The step backward Euler allows over the trapezoidal rule's; negative without both.
    double preferred_order_ratio(double dt, const Eigen::VectorXd& x_new) const;
    // window: the span the run's errors may add up over.
    void start_run(const Eigen::VectorXd& x0, const std::vector<ErrorQuantity>& quantities, double window);
    // The accepted step's errors join the run's.
    void accepted(const Eigen::VectorXd& x, const Eigen::VectorXd& x_new, double dt);
    void forget() {
        judged_model = LocalErrorModel{};
        paired_model = LocalErrorModel{};
    }
    const ErrorWeights& weights() const { return error_weights; }
    // The quantity that limited the attempt turned back within it (ErrorWeights::turns_back).
    bool turns_back(const Eigen::VectorXd& x, const Eigen::VectorXd& x_new, double h) const {
        return limiting_quantity >= 0 &&
               error_weights.turns_back(static_cast<std::size_t>(limiting_quantity), x, x_new, h);
    }
    long limiting() const { return limiting_quantity; }

private:
    double state_error(const StepMethod& method, bool stiff_profile, double t, const Eigen::VectorXd& x, double dt,
                       const NewtonResult& r, int& error_power);
    bool solve_half_step(double t, const Eigen::VectorXd& x, double dt);
    static LocalErrorModel method_model(const StepMethod& method);
    // The one step_error took for the same attempt under model, else a fresh one.
    double local_error_of(double dt, const Eigen::VectorXd& x_new, const LocalErrorModel& model) const;

    Circuit& circuit;
    Stepper& stepper;
    RichardsonLTEEstimator& estimator;
    ErrorWeights error_weights;
    // The attempt's local errors and models (order 0: none): its own, and the other order's.
    LocalErrorModel judged_model;
    double judged_local_error = -1.0;
    LocalErrorModel paired_model;
    double paired_local_error = -1.0;
    // The limiting quantity's tolerance is a share of the step's length.
    bool judged_per_length = false;
    long limiting_quantity = -1;
    // Each quantity's signed error by the attempt's method, when its model gave them.
    std::vector<double> judged_errors;
    bool judged_errors_known = false;
    NewtonResult half_step;
    bool half_step_solved = false;
    // Far from zero the axis may not hold the middle.
    double half_fraction = 0.5;
};

}  // namespace tarvex::v1
