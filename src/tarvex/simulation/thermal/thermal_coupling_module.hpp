#pragma once

#include <cstddef>
#include <span>

namespace tarvex::v1 {

struct SimulationOptions;
struct SimulationResult;
struct TransientServiceRegistry;

// Thermal coupling of one transient run over the registry's thermal service. Without a
// thermal service every operation does nothing: empty scales, no device enabled, 0 degC.
class ThermalCouplingModule {
public:
    ThermalCouplingModule(const SimulationOptions& options, const TransientServiceRegistry& registry);

    void on_run_initialize();
    void on_step_accepted(double dt, std::span<const double> device_power);
    std::span<const double> thermal_scale_vector() const;
    // ThermalService::scale_after; empty without a service.
    std::span<const double> scale_after(double horizon);
    bool is_device_enabled(std::size_t device_index) const;
    double device_temperature(std::size_t device_index) const;
    // Stores the thermal summary of the run in the result.
    void on_finalize(SimulationResult& result);

    const TransientServiceRegistry* registry;
    // Temperatures follow the losses: both must be on, with a thermal service.
    bool enabled;
};

}  // namespace tarvex::v1
