#include "tarvex/simulation/integration/error_weights.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvex/core/integrator.hpp"
#include "tarvex/simulation/integration/integrator_coefficients.hpp"
#include "tarvex/simulation/integration/stepper.hpp"

namespace tarvex::v1 {

namespace {

// What a step may add to a quantity's error while the run's error in it is small (a ripple's
// errors that cancel stay there), and how fast the run's error may grow where the steps'
// errors add up (a lossless mode's), over the window: together no more than the tolerance.
constexpr double level_share = 0.1;
constexpr double budget_share = 0.15;
constexpr double growth_share = 0.25;
// Relative size of the differences between solved states that are the solves' own noise.
constexpr double resolution_floor = 1e-9;
constexpr double rounding_units = 64.0;
constexpr double epsilon = std::numeric_limits<double>::epsilon();

}  // namespace

void ErrorWeights::start_run(const std::vector<ErrorQuantity>& judged, const Eigen::VectorXd& x0,
                             const Settings& run_settings, std::span<const int> cut_set_rows) {
    quantities = judged;
    island_rows.assign(cut_set_rows.begin(), cut_set_rows.end());
    settings = run_settings;
    const std::size_t count = quantities.size();
    run_error.assign(count, 0.0);
    carried.assign(count, 0.0);
    carried_formed = false;
    scale.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        scale[k] = std::abs(quantities[k].value(x0));
    }
    flow_scale.assign(count, 0.0);
    last_change.assign(count, 0.0);
    last_step = 0.0;
    formed.assign(count, QuantityTolerance{});
    first.assign(count, 0.0);
    stage.assign(count, 0.0);
    rhs = Eigen::VectorXd::Zero(x0.size());
    solution = Eigen::VectorXd::Zero(x0.size());
}

bool ErrorWeights::resolve(Stepper& stepper, const std::vector<double>& in, std::vector<double>& out) {
    // Charges and fluxes as the companions' history sources: a capacitor's into its nodes, an
    // inductor's into its branch row (v - (L / h) (i - i0) = 0).
    rhs.setZero();
    for (std::size_t k = 0; k < quantities.size(); ++k) {
        const ErrorQuantity& q = quantities[k];
        const double held = in[k] * q.storage;
        if (q.current) {
            if (q.plus >= 0 && q.plus < rhs.size()) {
                rhs[q.plus] -= held;
            }
        } else {
            if (q.plus >= 0 && q.plus < rhs.size()) {
                rhs[q.plus] += held;
            }
            if (q.minus >= 0 && q.minus < rhs.size()) {
                rhs[q.minus] -= held;
            }
        }
    }
    // The first node of a capacitor island holds the island's cut-set equation, the sum of its
    // nodes' rows: so does its source term.
    for (std::size_t n = 0; n < island_rows.size() && static_cast<Eigen::Index>(n) < rhs.size(); ++n) {
        const int row = island_rows[n];
        if (row >= 0 && static_cast<std::size_t>(row) != n) {
            rhs[row] += rhs[static_cast<Eigen::Index>(n)];
        }
    }
    double companion_step = 0.0;
    if (!stepper.solve_with_step_system(rhs, solution, companion_step) || !(companion_step > 0.0)) {
        return false;
    }
    for (std::size_t k = 0; k < quantities.size(); ++k) {
        // A quantity that stores nothing is not moved by the system: its error stays.
        out[k] = quantities[k].storage > 0.0 ? quantities[k].value(solution) / companion_step : in[k];
    }
    return true;
}

void ErrorWeights::propagate(Stepper& stepper) {
    const std::size_t count = quantities.size();
    carried_formed = true;
    if (std::all_of(run_error.begin(), run_error.end(), [](double e) { return e == 0.0; })) {
        std::fill(carried.begin(), carried.end(), 0.0);
        return;
    }
    // Each method's propagator from the one system its last stage solved, M = 1 - c h A:
    // backward Euler M^-1; the trapezoidal rule 2 M^-1 - 1; TR-BDF2 and the two-stage SDIRK
    // share M between their stages.
    const StepMethod& method = stepper.attempt_method();
    if (!resolve(stepper, run_error, first)) {
        // The system is gone (a probe solved another since): the error is carried unchanged.
        carried = run_error;
        return;
    }
    switch (method.integrator) {
    case Integrator::TRBDF2: {
        constexpr double g = trbdf2_gamma;
        constexpr double a = 1.0 / (g * (2.0 - g));
        constexpr double b = (1.0 - g) * (1.0 - g) / (g * (2.0 - g));
        for (std::size_t k = 0; k < count; ++k) {
            stage[k] = 2.0 * a * first[k] - (a + b) * run_error[k];
        }
        break;
    }
    case Integrator::SDIRK2:
    case Integrator::RosenbrockW: {
        constexpr double reach = sdirk2_a21 / sdirk2_gamma;
        for (std::size_t k = 0; k < count; ++k) {
            stage[k] = run_error[k] + reach * (first[k] - run_error[k]);
        }
        break;
    }
    default:
        if (method.companion_order == 1) {
            carried = first;
        } else {
            for (std::size_t k = 0; k < count; ++k) {
                carried[k] = 2.0 * first[k] - run_error[k];
            }
        }
        return;
    }
    if (!resolve(stepper, stage, carried)) {
        carried = run_error;
    }
}

void ErrorWeights::form(Stepper& stepper, const Eigen::VectorXd& x, const Eigen::VectorXd& x_new, double h,
                        ErrorBudget budget) {
    propagate(stepper);
    const double rtol = settings.relative_tolerance;
    const bool budgeted = budget == ErrorBudget::run && settings.window > 0.0;
    // How much of its budget the run's error fills, in the stored energy the errors carry: an
    // error a large store passes to a small one (an inductor's into a snubber's capacitor)
    // counts at its energy, not against the small one's own tolerance.
    double carried_energy = 0.0;
    double budget_energy = 0.0;
    for (std::size_t k = 0; k < quantities.size(); ++k) {
        const ErrorQuantity& q = quantities[k];
        const double ref = std::max({std::abs(q.value(x_new)), std::abs(q.value(x)), scale[k]});
        const double atol = settings.absolute_parts ? (q.current ? settings.current_tolerance
                                                                  : settings.voltage_tolerance)
                                                    : 0.0;
        const double budget_size = budget_share * (atol + rtol * ref);
        const double storage = q.storage > 0.0 ? q.storage : 1.0;
        carried_energy += storage * carried[k] * carried[k];
        budget_energy += storage * budget_size * budget_size;
    }
    const double filled = budget_energy > 0.0 ? std::sqrt(carried_energy / budget_energy) : 0.0;
    const double room = std::isfinite(filled) ? std::max(1.0 - filled, 0.0) : 0.0;
    for (std::size_t k = 0; k < quantities.size(); ++k) {
        const ErrorQuantity& q = quantities[k];
        const double at_new = q.value(x_new);
        const double at_old = q.value(x);
        const double ref = std::max({std::abs(at_new), std::abs(at_old), scale[k]});
        const double atol = settings.absolute_parts ? (q.current ? settings.current_tolerance
                                                                  : settings.voltage_tolerance)
                                                    : 0.0;
        const double full = atol + rtol * ref;
        QuantityTolerance tolerance{full, false};
        if (budgeted) {
            // The step's share shrinks as the run's error fills its budget, down to the pace
            // at which the run's error may still grow over the window.
            const double level = level_share * full * room;
            const double growth = growth_share * full * h / settings.window;
            tolerance = growth >= level ? QuantityTolerance{level + growth, true}
                                        : QuantityTolerance{level + growth, false};
        }
        // An error in a stored quantity over a step moves its charge or flux: a capacitor's
        // error e is a current error C e / h, which losses and averages read (an inductor's
        // alike); it stays within the tolerance of the flow the step passes on.
        if (settings.absolute_parts && q.storage > 0.0 && h > 0.0 && budget != ErrorBudget::own) {
            const double flow = std::max(q.storage * std::abs(at_new - at_old) / h, flow_scale[k]);
            const double flow_atol = q.current ? settings.voltage_tolerance : settings.current_tolerance;
            const double passed_on = (flow_atol + rtol * flow) * h / q.storage;
            if (passed_on < tolerance.value) {
                tolerance.value = passed_on;
                tolerance.per_length = true;
            }
        }
        // Never below what the terminal voltages it is the difference of resolve: a huge
        // capacitor's error by its flow would be a fraction of their last place.
        const auto at = [&x_new](Eigen::Index i) { return i >= 0 && i < x_new.size() ? std::abs(x_new[i]) : 0.0; };
        const double terminals = q.current ? at(q.plus) : std::max(at(q.plus), at(q.minus));
        tolerance.value = std::max({tolerance.value, resolution_floor * ref, rounding_units * epsilon * terminals});
        formed[k] = tolerance;
    }
}

void ErrorWeights::accept(std::span<const double> local_errors, const Eigen::VectorXd& x,
                          const Eigen::VectorXd& x_new, double h) {
    const std::size_t count = quantities.size();
    if (!carried_formed) {
        carried = run_error;
    }
    carried_formed = false;
    last_step = h;
    for (std::size_t k = 0; k < count; ++k) {
        const ErrorQuantity& q = quantities[k];
        double made = k < local_errors.size() && std::isfinite(local_errors[k]) ? local_errors[k] : 0.0;
        // A step accepted beyond its tolerance (at the floor) adds no more than it was allowed:
        // its estimate there measures a transient the floor cannot resolve, which decays.
        made = std::clamp(made, -formed[k].value, formed[k].value);
        run_error[k] = std::isfinite(carried[k]) ? carried[k] + made : made;
        scale[k] = std::max(scale[k], std::abs(q.value(x_new)));
        last_change[k] = q.value(x_new) - q.value(x);
        if (h > 0.0) {
            const double flow = q.storage * std::abs(q.value(x_new) - q.value(x)) / h;
            if (std::isfinite(flow)) {
                flow_scale[k] = std::max(flow_scale[k], flow);
            }
        }
    }
}

}  // namespace tarvex::v1
