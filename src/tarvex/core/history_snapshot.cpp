/*
 * Copies capacitor and inductor history to and from a flat array holding history_values_per_device
 * slots per device, in device order. Saving zero-fills the array and writes four values per
 * capacitor or inductor. Other devices keep zero slots. Restoring needs exactly the length a save
 * of the same device list produces. It throws before changing any device otherwise.
 */
#include <stdexcept>
#include <string>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/device_visit.hpp"

namespace tarvex::v1 {

void Circuit::save_history(std::vector<double>& values) const {
    // assign sizes and zero-fills, so slots of devices without history read as zero.
    values.assign(history_values_per_device * devices.size(), 0.0);
    double* slot = values.data();
    for (const DeviceVariant& device : devices) {
        visit_device(device, DeviceTable{
            [slot](const Capacitor& c) {
                slot[0] = c.previous_voltage;
                slot[1] = c.previous_current;
                slot[2] = c.last_voltage;
                slot[3] = c.last_current;
            },
            [slot](const Inductor& l) {
                slot[0] = l.previous_voltage;
                slot[1] = l.previous_current;
                slot[2] = l.last_voltage;
                slot[3] = l.last_current;
            },
            nothing_to_do,
        });
        // Advances for every device, keeping each block at device index times the stride.
        slot += history_values_per_device;
    }
}

void Circuit::restore_history(std::span<const double> values) {
    const std::size_t expected = history_values_per_device * devices.size();
    // Checked before any device is written, so a wrong length leaves history untouched.
    if (values.size() != expected) {
        throw std::invalid_argument("Device history has " + std::to_string(values.size()) +
                                    " values but the circuit's devices take " + std::to_string(expected));
    }
    const double* slot = values.data();
    for (DeviceVariant& device : devices) {
        visit_device(device, DeviceTable{
            [slot](Capacitor& c) {
                c.previous_voltage = slot[0];
                c.previous_current = slot[1];
                c.last_voltage = slot[2];
                c.last_current = slot[3];
            },
            [slot](Inductor& l) {
                l.previous_voltage = slot[0];
                l.previous_current = slot[1];
                l.last_voltage = slot[2];
                l.last_current = slot[3];
            },
            nothing_to_do,
        });
        slot += history_values_per_device;
    }
}

}  // namespace tarvex::v1
