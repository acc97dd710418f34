#pragma once

namespace tarvex::v1 {

// A user-facing classification of devices. It numbers devices differently from
// DeviceVariant and never indexes a per-device table.
enum class DeviceType : int {
    Resistor = 0,
    Capacitor = 1,
    Inductor = 2,
    VoltageSource = 3,
    CurrentSource = 4,
    Diode = 5,
    Switch = 6,
    MOSFET = 7,
    IGBT = 8,
    Transformer = 9,
};

}  // namespace tarvex::v1
