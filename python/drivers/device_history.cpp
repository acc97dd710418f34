/*
 * Copies the circuit's device histories into the vector and back; restore asserts, in debug
 * builds, that the vector's size still fits the device count.
 */
#include "drivers/device_history.hpp"

#include <cassert>

namespace tarvex::v1 {

void DeviceHistorySnapshot::save(const Circuit& circuit) { circuit.save_history(values); }

void DeviceHistorySnapshot::restore(Circuit& circuit) const {
    assert(values.size() == Circuit::history_values_per_device * circuit.devices.size());
    circuit.restore_history(values);
}

}  // namespace tarvex::v1
