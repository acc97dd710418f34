#pragma once

#include <optional>

#include "tarvex/core/devices.hpp"
#include "tarvex/core/virtual_component.hpp"

namespace tarvex::v1 {

// On/off state a driver source imposes at time t: PWM and pulse sources are on while
// their output lies strictly on the high (pulse) side of the midpoint of their levels;
// every other device, the sine source included, imposes nothing.
std::optional<bool> driver_switch_state(const DeviceVariant& device, double t);

// State of an event device before its first evaluation: "initial_closed" > 0.5 when
// given, else closed for fuses and breakers and open for relays, triacs and thyristors.
bool virtual_switch_initial_closed(const VirtualComponent& component);

}  // namespace tarvex::v1
