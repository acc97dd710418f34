#pragma once

#include <optional>

#include "tarvex/core/devices.hpp"
#include "tarvex/core/virtual_component.hpp"

namespace tarvex::v1 {

namespace mixed_domain {
enum class VirtualKind : unsigned char;
}

// The numbers one event device evaluates with, read from its stored parameters when the
// bindings resolve, each with its kind's floor and default already applied.
struct EventDeviceBinding {
    bool initial_closed = true;
    double g_on = 1e4;
    double trip = 1.0;       // breaker
    double trip_time = 0.0;  // breaker
    double blow_i2t = 1e-3;  // fuse, floored at 1e-12
    double pickup = 1.0;     // relay
    double dropout = 0.8;    // relay
    double holding = 0.05;   // thyristor and triac
    double latch = 0.06;
    double gate_threshold = 1.0;
};

void bind_event_device(mixed_domain::VirtualKind kind, const VirtualComponent& component, EventDeviceBinding& p);

// On/off state a driver source imposes at time t: PWM and pulse sources are on while
// their output lies strictly on the high (pulse) side of the midpoint of their levels;
// every other device, the sine source included, imposes nothing.
std::optional<bool> driver_switch_state(const DeviceVariant& device, double t);

// State of an event device before its first evaluation: "initial_closed" > 0.5 when
// given, else closed for fuses and breakers and open for relays, triacs and thyristors.
bool virtual_switch_initial_closed(const VirtualComponent& component);

}  // namespace tarvex::v1
