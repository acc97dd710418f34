/*
 * Drives Gmin continuation: each stepping solve starts from the previous solution, the shunt is
 * cut by reduction_factor and clamped at final_gmin, and one last solve follows at the Gmin
 * reached.
 */
#include "tarvex/solvers/dc/gmin_stepper.hpp"

#include <algorithm>
#include <string>

#include "tarvex/solvers/fixed_notation.hpp"

namespace tarvex::v1 {

GminStepper::GminStepper(const GminConfig& config) : settings(config), gmin(config.initial_gmin) {}

void GminStepper::record(const NewtonResult& result) {
    if (settings.enable_logging) {
        records.push_back({step, gmin, result.success(), result.iterations, result.final_residual});
    }
}

NewtonResult GminStepper::execute(const Eigen::VectorXd& x0, const SolveFunction& solve) {
    gmin = settings.initial_gmin;
    step = 0;
    records.clear();
    Eigen::VectorXd x = x0;
    NewtonResult result;

    // With initial_gmin at or below final_gmin the loop is skipped, and only the final solve runs,
    // at initial_gmin.
    if (settings.initial_gmin > settings.final_gmin) {
        while (step < settings.max_steps) {
            result = solve(x);
            record(result);
            if (!result.success()) {
                result.error_message = "Gmin stepping failed at step " + std::to_string(step) +
                                       " with Gmin = " + fixed_notation(gmin);
                return result;
            }
            x.swap(result.solution);
            // Example: 1e-3 with factor 10 and final 1e-12 reaches 1e-12 after nine steps.
            gmin = std::max(gmin / settings.reduction_factor, settings.final_gmin);
            ++step;
            if (gmin <= settings.final_gmin) {
                break;
            }
        }
    }

    // If max_steps ran out first, this solve still uses a Gmin above final_gmin.
    result = solve(x);
    record(result);
    return result;
}

}  // namespace tarvex::v1
