#pragma once

#include <variant>

#include "tarvex/core/devices.hpp"

namespace tarvex::v1 {

// The roles a device kind plays in a run, kept in one place so that the switching profile,
// the loop's recovery, the switch tables and the loss and thermal accounts agree on them.

// A switch whose state follows a control terminal (its first node) and can be forced on or
// off from outside the equations.
inline bool is_gated_switch(const DeviceVariant& device) {
    return std::holds_alternative<VoltageControlledSwitch>(device) || std::holds_alternative<MOSFET>(device) ||
           std::holds_alternative<IGBT>(device);
}

// Any switch: the gated ones and the ideal switch whose state is a flag.
inline bool is_switch(const DeviceVariant& device) {
    return std::holds_alternative<IdealSwitch>(device) || is_gated_switch(device);
}

// A device kind that can carry a thermal model of its own.
inline bool takes_thermal_model(const DeviceVariant& device) {
    return std::holds_alternative<Resistor>(device) || std::holds_alternative<IdealDiode>(device) ||
           std::holds_alternative<MOSFET>(device) || std::holds_alternative<IGBT>(device);
}

}  // namespace tarvex::v1
