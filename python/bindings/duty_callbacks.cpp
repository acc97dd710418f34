#include "bindings/duty_callbacks.hpp"

#include <sstream>
#include <utility>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tarvex::python {

using tarvex::v1::PWMVoltageSource;

namespace {

// The callable the binding library wraps a Python function in when it converts one.
using PythonCallable = py::detail::type_caster_std_function_specializations::func_wrapper<double, double>;

// The returned value read as the binding library reads a float, except that a
// KeyboardInterrupt raised inside the conversion (a Ctrl-C that came while __float__ ran, or
// one __float__ raised) is thrown as it is: the library would clear it into a cast error.
double duty_number(const py::object& value) {
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred() != nullptr) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        return value.cast<double>();
    }
    return number;
}

}  // namespace

PWMVoltageSource::DutyCallback naming_duty_callback(std::string source, PWMVoltageSource::DutyCallback callback) {
    if (!callback) {
        return callback;
    }
    // The cast fails after the call, its lock already released: the message is built from
    // C++ strings only.
    return [source = std::move(source), callback = std::move(callback)](double t) {
        try {
            if (const auto* python = callback.target<PythonCallable>()) {
                py::gil_scoped_acquire gil;
                return duty_number(python->hfunc.f(t));
            }
            return callback(t);
        } catch (const py::cast_error& e) {
            std::ostringstream text;
            text << e.what() << ": the duty callback of PWM source '" << source << "' at t=" << t;
            throw py::cast_error(text.str());
        }
    };
}

}  // namespace tarvex::python
