#include "tarvex/simulation/integration/error_judge.hpp"

#include <cmath>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/integration/error_models.hpp"
#include "tarvex/simulation/integration/step_rounding.hpp"
#include "tarvex/simulation/integration/stepper.hpp"

namespace tarvex::v1 {

double ErrorJudge::preferred_order_ratio(double dt, const Eigen::VectorXd& x_new) const {
    // Below 1/2 the second order goes twice as far; above 2 the first does.
    const double first = local_error_of(dt, x_new, backward_euler_model);
    const double second = local_error_of(dt, x_new, trapezoidal_model);
    if (!(first >= 0.0) || !(second >= 0.0) || (first == 0.0 && second == 0.0)) {
        return -1.0;
    }
    // Against a share of the length the ratios grow as h and h^2, else as h^2 and h^3; the
    // usual roots skip pow.
    const auto root = [](double value, double degree) {
        return degree == 1.0 ? value : degree == 2.0 ? std::sqrt(value) : std::pow(value, 1.0 / degree);
    };
    const double per_step = judged_per_length ? 0.0 : 1.0;
    return root(second, 2.0 + per_step) / root(first, 1.0 + per_step);
}

double ErrorJudge::local_error_of(double dt, const Eigen::VectorXd& x_new, const LocalErrorModel& model) const {
    if (same_model(judged_model, model)) {
        return judged_local_error;
    }
    if (same_model(paired_model, model)) {
        return paired_local_error;
    }
    QuantityJudgement judged{error_weights.tolerances(), {}, -1, false};
    return estimator.local_error(x_new, circuit.num_nodes(), circuit.num_branches(), dt, model, &judged);
}

LocalErrorModel ErrorJudge::method_model(const StepMethod& method) {
    switch (method.integrator) {
    case Integrator::TRBDF2:
    case Integrator::SDIRK2:
    case Integrator::RosenbrockW:
        return two_stage_model;
    default:
        return method.companion_order == 1 ? backward_euler_model : trapezoidal_model;
    }
}

double ErrorJudge::step_error(bool stiff_profile, double t, const Eigen::VectorXd& x, double dt,
                              const NewtonResult& r, int& error_power) {
    const int nodes = circuit.num_nodes();
    const int branches = circuit.num_branches();
    half_step_solved = false;
    judged_errors_known = false;
    double err =
        estimator.quantities.empty() ? -1.0 : state_error(stepper.attempt_method(), stiff_profile, t, x, dt, r, error_power);
    // The chord between samples stays within the tolerance of unknowns without a state.
    double waveform = estimator.interpolation_error(r.solution, nodes, branches, dt);
    if (waveform < 0.0) {
        if (!half_step_solved && !solve_half_step(t, x, dt)) {
            return 4.0;
        }
        waveform = estimator.interpolation_error(x, r.solution, half_step.solution, nodes, branches, half_fraction);
    }
    if (!(waveform <= err)) {
        err = waveform;
        error_power = 2;
    }
    return err;
}

double ErrorJudge::state_error(const StepMethod& method, bool stiff_profile, double t, const Eigen::VectorXd& x, double dt,
                               const NewtonResult& r, int& error_power) {
    const int nodes = circuit.num_nodes();
    const int branches = circuit.num_branches();
    const LocalErrorModel model = method_model(method);
    // A first-order method the run was asked for errs by its own standard, and so does one
    // taken for robustness (a restart's, the stiffness profile's): held to the run's, their
    // steps would crawl at the floor with an error growing with the window, not the steps.
    const bool first_order = model.order == 1;
    const ErrorBudget budget = !first_order                                   ? ErrorBudget::run
                               : stiff_profile || method.backward_euler       ? ErrorBudget::step
                               : !method.order_control                        ? ErrorBudget::own
                                                                              : ErrorBudget::run;
    // Before any probe: the carried error goes through this attempt's own system.
    error_weights.form(stepper, x, r.solution, dt, budget);
    const LocalErrorModel other = !method.order_control                      ? LocalErrorModel{}
                                  : same_model(model, backward_euler_model) ? trapezoidal_model
                                  : same_model(model, trapezoidal_model)    ? backward_euler_model
                                                                             : LocalErrorModel{};
    QuantityJudgement judged{error_weights.tolerances(), judged_errors, -1, false};
    double err = -1.0;
    if (other.order > 0) {
        estimator.local_errors(r.solution, nodes, branches, dt, model, other, err, paired_local_error, &judged);
    } else {
        err = estimator.local_error(r.solution, nodes, branches, dt, model, &judged);
    }
    paired_model = other;
    judged_model = model;
    judged_local_error = err;
    judged_per_length = judged.per_length;
    limiting_quantity = judged.limiting;
    // h^(p+1); one power fewer against a share of the length.
    if (!(err < 0.0)) {
        judged_errors_known = true;
        error_power = judged.per_length ? model.order : model.order + 1;
        return err;
    }
    // The straight-line stand-ins while the history is short: h^2, one power fewer against a
    // share of the length.
    QuantityJudgement by_line{error_weights.tolerances(), {}, -1, false};
    err = estimator.estimate_error(r.solution, nodes, branches, dt, &by_line);
    judged_per_length = by_line.per_length;
    limiting_quantity = by_line.limiting;
    error_power = by_line.per_length ? 1 : 2;
    if (!(err < 0.0)) {
        return err;
    }
    // No history (after a start or discontinuity, or no Richardson method): the step halved.
    if (!solve_half_step(t, x, dt)) {
        return 4.0;
    }
    QuantityJudgement by_half{error_weights.tolerances(), {}, -1, false};
    const double half_error = estimator.half_step_error(x, r.solution, half_step.solution, nodes, branches, dt,
                                                        model, half_fraction, &by_half);
    judged_per_length = by_half.per_length;
    limiting_quantity = by_half.limiting;
    error_power = by_half.per_length ? 1 : 2;
    return half_error;
}

bool ErrorJudge::solve_half_step(double t, const Eigen::VectorXd& x, double dt) {
    double half = held_step(t, t + 0.5 * dt, 0.5 * dt, sum_kept_rounding * dt);
    // A step of a unit or two of the axis has no half it holds: the probe takes the half asked.
    if (!(half > 0.0 && half < dt)) {
        half = 0.5 * dt;
    }
    stepper.probe(half_step, t + half, half, x);
    half_fraction = half / dt;
    // Unsolvable says far from smooth: four times the tolerance retries at under half the length.
    half_step_solved = half_step.success();
    return half_step_solved;
}

void ErrorJudge::start_run(const Eigen::VectorXd& x0, const std::vector<ErrorQuantity>& quantities, double window) {
    estimator.judge_quantities(quantities);
    estimator.start_run(x0, circuit.num_nodes());
    const RichardsonLTEConfig& config = estimator.config;
    error_weights.start_run(quantities, x0,
                            {config.voltage_tolerance, config.current_tolerance, estimator.relative_tolerance,
                             config.use_weighted_norm, std::isfinite(window) && window > 0.0 ? window : 0.0},
                            circuit.assembly_bindings().cut_sets.row_of_node);
    judged_errors.assign(quantities.size(), 0.0);
    judged_errors_known = false;
    forget();
}

void ErrorJudge::accepted(const Eigen::VectorXd& x, const Eigen::VectorXd& x_new, double dt) {
    error_weights.accept(judged_errors_known ? std::span<const double>(judged_errors) : std::span<const double>{}, x,
                         x_new, dt);
    judged_errors_known = false;
}

}  // namespace tarvex::v1
