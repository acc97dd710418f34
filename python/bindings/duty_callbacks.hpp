#pragma once

#include <string>

#include "tarvex/core/devices.hpp"

namespace tarvex::python {

// The callback as given, except that the cast error raised when it returns no number
// goes on to name the source and the time. An empty callback stays empty.
tarvex::v1::PWMVoltageSource::DutyCallback naming_duty_callback(std::string source,
                                                                tarvex::v1::PWMVoltageSource::DutyCallback callback);

}  // namespace tarvex::python
