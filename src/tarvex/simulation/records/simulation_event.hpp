#pragma once

#include <string>

#include "tarvex/simulation/simulation_enums.hpp"

namespace tarvex::v1 {

// An event recorded in a transient result.
struct SimulationEvent {
    double time = 0.0;
    SimulationEventType type = SimulationEventType::SwitchOn;
    std::string component;    // device name
    std::string description;  // for a switch event: the device name and " on" or " off"
    double value1 = 0.0;      // voltage across the device at the event
    double value2 = 0.0;      // device current at the event
};

// What the event callback of a transient run receives for each recorded switch event.
struct SwitchEvent {
    std::string device_name;
    double time = 0.0;
    bool new_state = false;  // true: turned on
    double voltage = 0.0;
    double current = 0.0;
};

}  // namespace tarvex::v1
