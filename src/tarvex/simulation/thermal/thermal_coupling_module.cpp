/*
 * Forwards a transient run's hooks to the registry's thermal service: initialisation, one advance
 * per accepted step with that step's device powers, and the summary stored into the result at the
 * end. Queries for the scale vector, the look-ahead scale, and per-device state and temperature
 * pass straight through. Each method tests the registry's thermal pointer itself, so without a
 * service each returns its empty default.
 */
#include "tarvex/simulation/thermal/thermal_coupling_module.hpp"

#include "tarvex/simulation/services/transient_services.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/records/simulation_result.hpp"

namespace tarvex::v1 {

// Only a pointer to the registry is kept, so the registry must outlive the module; enabled is
// worked out once here and none of the methods below read it.
ThermalCouplingModule::ThermalCouplingModule(const SimulationOptions& options,
                                             const TransientServiceRegistry& registry)
    : registry(&registry), enabled(options.enable_losses && options.thermal.enable && registry.thermal != nullptr) {}

void ThermalCouplingModule::on_run_initialize() {
    if (registry->thermal) {
        registry->thermal->initialize();
    }
}

void ThermalCouplingModule::on_step_accepted(double dt, std::span<const double> device_power) {
    if (registry->thermal) {
        registry->thermal->advance(device_power, dt);
    }
}

std::span<const double> ThermalCouplingModule::thermal_scale_vector() const {
    return registry->thermal ? registry->thermal->thermal_scale_vector() : std::span<const double>{};
}

std::span<const double> ThermalCouplingModule::scale_after(double horizon) {
    return registry->thermal ? registry->thermal->scale_after(horizon) : std::span<const double>{};
}

bool ThermalCouplingModule::is_device_enabled(std::size_t device_index) const {
    return registry->thermal && registry->thermal->is_device_enabled(device_index);
}

double ThermalCouplingModule::device_temperature(std::size_t device_index) const {
    return registry->thermal ? registry->thermal->device_temperature(device_index) : 0.0;
}

void ThermalCouplingModule::on_finalize(SimulationResult& result) {
    if (registry->thermal) {
        result.thermal_summary = registry->thermal->finalize();
    }
}

}  // namespace tarvex::v1
