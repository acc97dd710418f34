#pragma once

#include <string>

#include "tarvex/core/devices.hpp"

namespace tarvex::python {

// The callback as given, except that a value it returns that is no number raises a
// TypeError naming the source and the time, rather than pybind11's bare cast error. An
// empty callback stays empty.
tarvex::v1::PWMVoltageSource::DutyCallback naming_duty_callback(std::string source,
                                                                tarvex::v1::PWMVoltageSource::DutyCallback callback);

}  // namespace tarvex::python
