/*
 * Forwards one transient run's loss hooks to the registry's loss service, doing nothing when the
 * registry holds none. The run calls on_run_initialize first, then on_step_accepted once per
 * accepted step, and on_finalize last. The power and device-list getters read the service's data
 * from the last accounted step.
 */
#include "tarvex/simulation/losses/loss_accounting_module.hpp"

#include "tarvex/simulation/services/transient_services.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/records/simulation_result.hpp"

namespace tarvex::v1 {

// Only a pointer to the registry is kept, so the registry must outlive the module. enabled is
// fixed here, so a loss service set on the registry later leaves it false.
LossAccountingModule::LossAccountingModule(const SimulationOptions& options, const TransientServiceRegistry& registry)
    : registry(&registry), enabled(options.enable_losses && registry.loss != nullptr) {}

void LossAccountingModule::on_run_initialize() {
    if (registry->loss) {
        registry->loss->initialize();
    }
}

void LossAccountingModule::on_step_accepted(const Eigen::VectorXd& x, double dt,
                                            std::span<const double> thermal_scale, const StepStart& start) {
    if (registry->loss) {
        registry->loss->accumulate_step_from(start, x, dt, thermal_scale);
    }
}

// Without a service the span is empty, so a per-device loop over it runs zero times; the other
// power getters behave the same way.
std::span<const double> LossAccountingModule::last_device_conduction_power() const {
    return registry->loss ? registry->loss->last_device_conduction_power() : std::span<const double>{};
}

std::span<const double> LossAccountingModule::last_device_turn_on_power() const {
    return registry->loss ? registry->loss->last_device_turn_on_power() : std::span<const double>{};
}

std::span<const double> LossAccountingModule::last_device_turn_off_power() const {
    return registry->loss ? registry->loss->last_device_turn_off_power() : std::span<const double>{};
}

std::span<const double> LossAccountingModule::last_device_reverse_recovery_power() const {
    return registry->loss ? registry->loss->last_device_reverse_recovery_power() : std::span<const double>{};
}

std::span<const double> LossAccountingModule::last_device_power() const {
    return registry->loss ? registry->loss->last_device_power() : std::span<const double>{};
}

// With no service this is also null, which reads as "any device may be powered", while the power
// spans are empty.
const std::vector<std::size_t>* LossAccountingModule::powered_devices() const {
    return registry->loss ? registry->loss->powered_devices() : nullptr;
}

const std::vector<std::size_t>* LossAccountingModule::switching_devices() const {
    return registry->loss ? registry->loss->switching_devices() : nullptr;
}

const LossService* LossAccountingModule::service() const { return registry->loss.get(); }

// Without a service, result.loss_summary is left as it was.
void LossAccountingModule::on_finalize(SimulationResult& result, double duration) {
    if (registry->loss) {
        result.loss_summary = registry->loss->finalize(duration);
    }
}

}  // namespace tarvex::v1
