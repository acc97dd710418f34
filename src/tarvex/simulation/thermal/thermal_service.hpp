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
    // The scale each device has `horizon` seconds after the last advance (or the
    // initialisation) while it keeps dissipating the power of that step (or the power held
    // since): written into the circuit, which a step then solves at the temperatures of its
    // own end, and returned. Valid until the next call or initialize. Without temperature
    // scaling, the scale vector as it stands.
    virtual std::span<const double> scale_after(double /*horizon*/) { return thermal_scale_vector(); }
    // The power each device dissipates from now on (one per device), which scale_after
    // holds until the next advance: at the start of a run, that of the initial state.
    virtual void hold_power(std::span<const double> /*device_power*/) {}
    virtual ThermalSummary finalize() = 0;
};

// The default thermal service; it writes the circuit's thermal scale. Returned
// uninitialised: the registry builder initialises it.
std::shared_ptr<ThermalService> make_default_thermal_service(Circuit& circuit, const SimulationOptions& options);

}  // namespace tarvex::v1
