#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "tarvex/simulation/stepping/richardson_lte_estimator.hpp"

namespace tarvex::v1 {

class Stepper;

// How much of a judged quantity's tolerance a step may spend.
enum class ErrorBudget {
    // The state's error alone against the whole tolerance: a first-order method the run was
    // asked for, whose error is its own whatever the window.
    own,
    // Each step's own error, the charge or flux it passes on too: a first-order method held for
    // robustness while the stiffness profile runs.
    step,
    // The error the run already carries in the quantity counts too, so that what the steps
    // make adds up to no more than the tolerance over the run.
    run,
};

// One tolerance per judged quantity per step: the atol + rtol |x| of the anchors' error
// weights, less what the run's own error estimate already holds in it. The run's error is
// the local errors of the accepted steps carried on through the steps' own systems (the
// method's propagator, from the step's factorisation): errors that cancel (a converter's
// ripple) leave little, errors that ride a lossless mode (a tank's phase error) add up, and
// errors of a decaying mode fade with it, so each is charged for as long as it lasts.
class ErrorWeights {
public:
    struct Settings {
        double voltage_tolerance = 1e-3;
        double current_tolerance = 1e-6;
        double relative_tolerance = 0.0;
        // Without, the relative tolerance alone and no charge or flux flows.
        bool absolute_parts = true;
        double window = 0.0;
    };

    // cut_set_rows: by node, the first node of its capacitor island (whose row holds the
    // island's cut-set equation), -1 outside one; empty without islands.
    void start_run(const std::vector<ErrorQuantity>& quantities, const Eigen::VectorXd& x0, const Settings& settings,
                   std::span<const int> cut_set_rows);
    // The carried error through the attempt's system (one or two solves while its
    // factorisation stands), then each quantity's tolerance for a step of h from x to x_new.
    void form(Stepper& stepper, const Eigen::VectorXd& x, const Eigen::VectorXd& x_new, double h, ErrorBudget budget);
    std::span<const QuantityTolerance> tolerances() const { return formed; }
    // The accepted step's local errors, each quantity's signed (empty: none known), join the
    // carried error; the scales follow the step.
    void accept(std::span<const double> local_errors, const Eigen::VectorXd& x, const Eigen::VectorXd& x_new,
                double h);
    // The run's error estimate of quantity k after the last accepted step.
    double carried_error(std::size_t k) const { return k < run_error.size() ? run_error[k] : 0.0; }
    double magnitude(std::size_t k) const { return k < scale.size() ? scale[k] : 0.0; }
    // Over a trapezoidal step of h from x to x_new, quantity k's rate at the end, from its rate
    // over the last accepted step, turns against that rate: the rule multiplies a mode's rate
    // by (1 - z / 2) / (1 + z / 2), negative only for a mode more than two time constants
    // faster than the step, which it carries past its rest.
    bool turns_back(std::size_t k, const Eigen::VectorXd& x, const Eigen::VectorXd& x_new, double h) const {
        if (k >= last_change.size() || !(last_step > 0.0) || !(h > 0.0)) {
            return false;
        }
        const double rate = last_change[k] / last_step;
        const double end_rate = 2.0 * (quantities[k].value(x_new) - quantities[k].value(x)) / h - rate;
        return end_rate * rate < 0.0;
    }

private:
    // out = M^-1 (C / h_c) in, quantity by quantity, with M the step's system and h_c the step
    // its companions were stamped with; false when that system is no longer at hand.
    bool resolve(Stepper& stepper, const std::vector<double>& in, std::vector<double>& out);
    void propagate(Stepper& stepper);

    std::vector<ErrorQuantity> quantities;
    Settings settings;
    std::vector<int> island_rows;
    // The run's error estimate after the last accepted step, and carried through the attempt.
    std::vector<double> run_error;
    std::vector<double> carried;
    bool carried_formed = false;
    // Largest magnitude and largest flow (a capacitor's current, an inductor's voltage) so far.
    std::vector<double> scale;
    std::vector<double> flow_scale;
    std::vector<double> last_change;
    double last_step = 0.0;
    std::vector<QuantityTolerance> formed;
    std::vector<double> first;
    std::vector<double> stage;
    Eigen::VectorXd rhs;
    Eigen::VectorXd solution;
};

}  // namespace tarvex::v1
