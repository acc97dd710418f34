#include "bindings/duty_callbacks.hpp"

#include <sstream>
#include <utility>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tarvex::python {

using tarvex::v1::PWMVoltageSource;

PWMVoltageSource::DutyCallback naming_duty_callback(std::string source, PWMVoltageSource::DutyCallback callback) {
    if (!callback) {
        return callback;
    }
    // The cast fails after the call, its lock already released: the message is built from
    // C++ strings only.
    return [source = std::move(source), callback = std::move(callback)](double t) {
        try {
            return callback(t);
        } catch (const py::cast_error& e) {
            std::ostringstream text;
            text << e.what() << ": the duty callback of PWM source '" << source << "' at t=" << t;
            throw py::cast_error(text.str());
        }
    };
}

}  // namespace tarvex::python
