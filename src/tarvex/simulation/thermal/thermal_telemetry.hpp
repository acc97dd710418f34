#pragma once

#include <string>
#include <vector>

namespace tarvex::v1 {

// Temperatures in degrees Celsius; an unmodelled device reads the 25 degree default.

struct DeviceThermalTelemetry {
    std::string device_name;
    bool enabled = false;
    double final_temperature = 25.0;
    double peak_temperature = 25.0;
    double average_temperature = 25.0;
};

struct ThermalSummary {
    bool enabled = false;
    double ambient = 25.0;
    double max_temperature = 25.0;
    std::vector<DeviceThermalTelemetry> device_temperatures;
};

// Loss and temperature row of one circuit device.
struct ComponentElectrothermalTelemetry {
    std::string component_name;
    bool thermal_enabled = false;
    double conduction = 0.0;        // W
    double turn_on = 0.0;           // W
    double turn_off = 0.0;          // W
    double reverse_recovery = 0.0;  // W
    double total_loss = 0.0;        // W
    double total_energy = 0.0;      // J
    double average_power = 0.0;     // W
    double peak_power = 0.0;        // W
    double final_temperature = 25.0;
    double peak_temperature = 25.0;
    double average_temperature = 25.0;
};

}  // namespace tarvex::v1
