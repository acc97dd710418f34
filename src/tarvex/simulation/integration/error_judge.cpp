#include "tarvex/simulation/integration/error_judge.hpp"

#include <array>
#include <cmath>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/time_axis.hpp"
#include "tarvex/simulation/integration/error_models.hpp"
#include "tarvex/simulation/integration/step_rounding.hpp"
#include "tarvex/simulation/integration/stepper.hpp"
#include "tarvex/simulation/stepping/bdf_order_controller.hpp"

namespace tarvex::v1 {

double ErrorJudge::preferred_order_ratio(double dt, const Eigen::VectorXd& x_new) const {
    // The step each order's own local error allows, both judged from the same points: the
    // ratio of backward Euler's to the trapezoidal rule's. Below 1/2 the second order goes
    // twice as far; above 2 the first does.
    const double first = local_error_of(dt, x_new, backward_euler_model);
    const double second = local_error_of(dt, x_new, trapezoidal_model);
    if (!(first >= 0.0) || !(second >= 0.0) || (first == 0.0 && second == 0.0)) {
        return -1.0;
    }
    // Spread over the run the ratios grow as h and h^2, else as h^2 and h^3.
    // The roots of the usual run, a square root and none, skip the general power.
    const auto root = [](double value, double degree) {
        return degree == 1.0 ? value : degree == 2.0 ? std::sqrt(value) : std::pow(value, 1.0 / degree);
    };
    const double per_step = estimator.window > 0.0 ? 0.0 : 1.0;
    return root(second, 2.0 + per_step) / root(first, 1.0 + per_step);
}

double ErrorJudge::local_error_of(double dt, const Eigen::VectorXd& x_new, const LocalErrorModel& model) const {
    if (same_model(judged_model, model)) {
        return judged_local_error;
    }
    if (same_model(paired_model, model)) {
        return paired_local_error;
    }
    return estimator.local_error(x_new, circuit.num_nodes(), circuit.num_branches(), dt, model);
}

LocalErrorModel ErrorJudge::method_model(const JudgedMethod& method) const {
    if (method.one_step) {
        return backward_euler_model;
    }
    if (method.order_control) {
        return orders.order < 2 ? backward_euler_model : trapezoidal_model;
    }
    switch (circuit.integrator) {
    case Integrator::TRBDF2:
    case Integrator::SDIRK2:
    case Integrator::RosenbrockW:
        return two_stage_model;
    default:
        return circuit.companion_order == 1 ? backward_euler_model : trapezoidal_model;
    }
}

LocalErrorModel ErrorJudge::local_error_model(const JudgedMethod& method) const {
    LocalErrorModel model = method_model(method);
    // While the stiffness profile holds the run on a first-order method for robustness,
    // its steps are judged each on its own: spread over the run, a first-order error would
    // pin the step to the floor until the profile ends.
    if (model.order == 1 && method.stiff_profile) {
        model.spread = false;
    }
    return model;
}

double ErrorJudge::rate_horizon(const Eigen::VectorXd& x_new, double dt, int order) const {
    // A method of order p errs by C h^(p+1) x^(p+1) a step; spread over a window of length W,
    // that lets a step be no longer than about (tolerance / (C x^(p+1) W))^(1/p): not h but
    // the window sets it, and over a long run the steps crawl. The errors of a quantity add
    // up only while the derivative they follow holds, about |x^(p) / x^(p+1)|: for the first
    // order its rate, for the second its bend. Each step spends its share of that span, the
    // longest of any quantity's (W at most). A quantity that moves as a ramp (first order)
    // or a parabola (second) makes no such error.
    const std::vector<LTEHistoryEntry>& history = estimator.history;
    if (!(estimator.window > 0.0) || order < 1 || order > 2 || history.size() < static_cast<std::size_t>(order) + 1 ||
        !(dt > 0.0)) {
        return 0.0;
    }
    // The lengths between the points, newest first: the step, then the entries' steps.
    std::array<double, 3> gaps{dt};
    for (int k = 0; k <= order; ++k) {
        if (history[k].state.size() != x_new.size()) {
            return 0.0;
        }
        if (k > 0) {
            gaps[k] = history[k - 1].time - history[k].time;
            if (!(gaps[k] > 0.0)) {
                return 0.0;
            }
        }
    }
    const auto span = [&gaps](int from, int level) {
        double length = gaps[from];
        for (int k = from + 1; k < from + level; ++k) {
            length += gaps[k];
        }
        return length;
    };
    double longest = 0.0;
    // The divided differences of the values d at the points, in place: after level j, d[0]
    // is the newest j-th difference, x^(j) / j!.
    const auto weigh = [&](std::array<double, 4> d) {
        double lower = 0.0;
        for (int level = 1; level <= order + 1; ++level) {
            if (level == order + 1) {
                lower = d[0];
            }
            for (int k = 0; k + level <= order + 1; ++k) {
                d[k] = (d[k] - d[k + 1]) / span(k, level);
            }
        }
        // |x^(p) / x^(p+1)| = |p! lower / ((p+1)! d[0])|.
        const double higher = (order + 1) * d[0];
        if (higher != 0.0 && std::isfinite(higher) && std::isfinite(lower)) {
            longest = std::max(longest, std::abs(lower / higher));
        }
    };
    const auto values = [&](const auto& value) {
        std::array<double, 4> d{value(x_new)};
        for (int k = 0; k <= order; ++k) {
            d[k + 1] = value(history[k].state);
        }
        return d;
    };
    if (estimator.quantities.empty()) {
        for (Eigen::Index i = 0; i < x_new.size(); ++i) {
            weigh(values([i](const Eigen::VectorXd& x) { return x[i]; }));
        }
    } else {
        for (const ErrorQuantity& q : estimator.quantities) {
            weigh(values([&q](const Eigen::VectorXd& x) { return q.value(x); }));
        }
    }
    return longest > 0.0 && longest < estimator.window ? longest : 0.0;
}

double ErrorJudge::step_error(const JudgedMethod& method, double t, const Eigen::VectorXd& x, double dt,
                              const NewtonResult& r, int& error_power) {
    const int nodes = circuit.num_nodes();
    const int branches = circuit.num_branches();
    LocalErrorModel model = local_error_model(method);
    if (model.spread && !method.one_step && (method.order_control ? model.order == 2 : model.order == 1)) {
        // Backward Euler as the run's own method; or the second order, where the order
        // control picked it: its steps follow smooth stretches (a resonance between two
        // commutations, say), whose errors add up only while their bends hold. Under order
        // control backward Euler takes the kinks the second order cannot go far across,
        // the end of a diode's charging among them, whose errors a held state carries on;
        // the two-stage methods keep the whole window too, as a lightly damped resonance
        // carries their phase errors over its Q periods.
        model.window = rate_horizon(r.solution, dt, model.order);
    }
    const bool per_unit_step = estimator.window > 0.0 && model.spread;
    // The method's own error, spread over the run, grows as h^p; the straight-line
    // deviations, which stand in for it while the history is short, as h^2.
    error_power = per_unit_step ? model.order : model.order + 1;
    // The order decision after an accepted step judges the same points by both orders.
    // Both are judged over the window, as the decision always has: the step's own span
    // decides its length, not which order goes further.
    LocalErrorModel judged_alone = model;
    judged_alone.window = 0.0;
    const LocalErrorModel other = !method.order_control                             ? LocalErrorModel{}
                                  : same_model(judged_alone, backward_euler_model) ? trapezoidal_model
                                  : same_model(judged_alone, trapezoidal_model)    ? backward_euler_model
                                                                                    : LocalErrorModel{};
    double err = -1.0;
    if (other.order > 0) {
        estimator.local_errors(r.solution, nodes, branches, dt, model, other, err, paired_local_error);
    } else {
        err = estimator.local_error(r.solution, nodes, branches, dt, model);
    }
    paired_model = other;
    judged_model = model;
    judged_local_error = err;
    if (!(err < 0.0)) {
        return err;
    }
    error_power = 2;
    err = estimator.estimate_error(r.solution, nodes, branches, dt);
    if (!(err < 0.0)) {
        return err;
    }
    // No history to judge the step by (just after the start or a discontinuity, a short
    // history, or no Richardson method): the same step halved judges it.
    double half = held_step(t, t + 0.5 * dt, 0.5 * dt, sum_kept_rounding * dt);
    // A step of a unit or two of the axis has no half the axis holds: the probe then takes
    // the half asked for.
    if (!(half > 0.0 && half < dt)) {
        half = 0.5 * dt;
    }
    stepper.probe(half_step, t + half, half, x);
    if (!half_step.success()) {
        // A half step that cannot be solved says the step is far from smooth: four times
        // the tolerance retries it at under half its length.
        return 4.0;
    }
    if (model.order == 1 && per_unit_step) {
        error_power = 1;
    }
    return estimator.half_step_error(x, r.solution, half_step.solution, nodes, branches, dt, model);
}

}  // namespace tarvex::v1
