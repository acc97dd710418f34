#include "drivers/device_history.hpp"

#include <cassert>

#include "tarvex/core/device_visit.hpp"

namespace tarvex::v1 {

void DeviceHistorySnapshot::save(const Circuit& circuit) {
    values.resize(4 * circuit.devices.size());
    double* slot = values.data();
    for (const DeviceVariant& device : circuit.devices) {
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
        slot += 4;
    }
}

void DeviceHistorySnapshot::restore(Circuit& circuit) const {
    assert(values.size() == 4 * circuit.devices.size());
    const double* slot = values.data();
    for (DeviceVariant& device : circuit.devices) {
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
        slot += 4;
    }
}

}  // namespace tarvex::v1
