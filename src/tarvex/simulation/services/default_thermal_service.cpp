/*
 * Gives a thermal service under which nothing heats. initialize stores one scale of 1.0 per
 * device, which thermal_scale_vector exposes. No device reports as enabled, and advance discards
 * the power it is given.
 */
#include <vector>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/services/thermal_service.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1 {
namespace {

// Placeholder until the thermal networks land: every device at ambient, scale 1.
class DefaultThermalService final : public ThermalService {
public:
    DefaultThermalService(Circuit& circuit, const SimulationOptions& options) : circuit(&circuit), options(&options) {}

    void initialize() override { scale_factors.assign(circuit->num_devices(), 1.0); }
    // An index past the vector still gets 1.0, and so does any index before initialize has run, so
    // callers need no bounds check.
    double scale_factor(std::size_t i) const override { return i < scale_factors.size() ? scale_factors[i] : 1.0; }
    std::span<const double> thermal_scale_vector() const override { return scale_factors; }
    bool is_device_enabled(std::size_t) const override { return false; }
    // Read through the options pointer on each call, so it follows any later change to the ambient
    // setting.
    double device_temperature(std::size_t) const override { return options->thermal.ambient; }
    void advance(std::span<const double>, double) override {}
    ThermalSummary finalize() override { return {}; }

private:
    Circuit* circuit;
    const SimulationOptions* options;
    std::vector<double> scale_factors;
};

}  // namespace

std::shared_ptr<ThermalService> make_default_thermal_service(Circuit& circuit, const SimulationOptions& options) {
    return std::make_shared<DefaultThermalService>(circuit, options);
}

}  // namespace tarvex::v1
