#include <algorithm>

#include "tarvex/simulation/services/default_services.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1 {
namespace {

class DefaultRecoveryManagerService final : public RecoveryManagerService {
public:
    explicit DefaultRecoveryManagerService(double backoff_factor) : backoff_factor(backoff_factor) {}

    // Each later stage backs off at least as hard as the one before it.
    RecoveryPlan plan(const StepAttemptContext& context) override {
        const int a = context.attempt;
        const double dt = context.dt;
        const double h = context.dt_min;
        const double f = backoff_factor;
        if (a + 1 >= context.max_attempts) {
            return {5, dt, true, "max_retries_exceeded"};
        }
        if (a <= 0) {
            return {1, std::max(h, dt * f), false, "recovery_stage_dt_backoff"};
        }
        if (a == 1) {
            return {2, std::max(h, dt * std::min(f, 0.85)), false, "recovery_stage_globalization"};
        }
        if (a == 2) {
            return {3, std::max(h, dt * std::min(f, 0.75)), false, "recovery_stage_stiff_profile"};
        }
        return {4, std::max(h, dt * std::min(f, 0.65)), false, "recovery_stage_regularization"};
    }

private:
    double backoff_factor;
};

}  // namespace

std::shared_ptr<RecoveryManagerService> make_default_recovery_manager_service(const SimulationOptions& options) {
    const double backoff = options.stiffness_config.dt_backoff;
    // Written so that a NaN back-off lands on the floor too: the factor stays in [0.1, 0.95].
    const double factor = backoff >= 0.1 ? std::min(backoff, 0.95) : 0.1;
    return std::make_shared<DefaultRecoveryManagerService>(factor);
}

}  // namespace tarvex::v1
