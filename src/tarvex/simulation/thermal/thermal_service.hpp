#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "tarvex/simulation/thermal/thermal_telemetry.hpp"

namespace tarvex::v1 {

class Circuit;
struct SimulationOptions;

// Junction temperatures of the thermally modelled devices through a transient run, and the
// electrothermal conductance scale they feed back into the circuit.
class ThermalService {
public:
    virtual ~ThermalService() = default;
    virtual void initialize() = 0;
    virtual double scale_factor(std::size_t device_index) const = 0;
    // Valid until the next initialize.
    virtual std::span<const double> thermal_scale_vector() const = 0;
    virtual bool is_device_enabled(std::size_t device_index) const = 0;
    virtual double device_temperature(std::size_t device_index) const = 0;
    virtual void advance(std::span<const double> device_power, double dt) = 0;
    virtual ThermalSummary finalize() = 0;
};

// The default thermal service; it writes the circuit's thermal scale. Returned
// uninitialised: the registry builder initialises it.
std::shared_ptr<ThermalService> make_default_thermal_service(Circuit& circuit, const SimulationOptions& options);

}  // namespace tarvex::v1
