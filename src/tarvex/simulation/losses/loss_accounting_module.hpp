#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "tarvex/simulation/losses/loss_service.hpp"

namespace tarvex::v1 {

struct SimulationOptions;
struct SimulationResult;
struct TransientServiceRegistry;

// Loss accounting of one transient run over the registry's loss service. Without a loss
// service every operation does nothing and the power spans are empty; the service itself
// decides whether losses are on.
class LossAccountingModule {
public:
    LossAccountingModule(const SimulationOptions& options, const TransientServiceRegistry& registry);

    void on_run_initialize();
    void on_step_accepted(const Eigen::VectorXd& x, double dt, std::span<const double> thermal_scale,
                          const StepStart& start = {});
    std::span<const double> last_device_conduction_power() const;
    std::span<const double> last_device_turn_on_power() const;
    std::span<const double> last_device_turn_off_power() const;
    std::span<const double> last_device_reverse_recovery_power() const;
    std::span<const double> last_device_power() const;
    // Null: any device's powers may be non-zero.
    const std::vector<std::size_t>* powered_devices() const;
    // Null: any device's switching powers may be non-zero.
    const std::vector<std::size_t>* switching_devices() const;
    // The loss service the operations above go through, or null; a caller that reads
    // several of them at once asks it directly.
    const LossService* service() const;
    // Stores the loss summary of the run in the result.
    void on_finalize(SimulationResult& result, double duration);

    const TransientServiceRegistry* registry;
    // Losses are on and a loss service is there to account them.
    bool enabled;
};

}  // namespace tarvex::v1
