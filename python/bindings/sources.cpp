// Waveform parameter records and the stand-alone waveform objects.

#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include "bindings/duty_callbacks.hpp"
#include "bindings/registration.hpp"
#include "tarvex/core/devices.hpp"
#include "tarvex/core/ramp_generator.hpp"
#include "tarvex/core/source_param_checks.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

namespace {

void register_waveform_records(py::module_& m) {
    py::class_<PWMParams>(m, "PWMParams", "PWM voltage source parameters")
        .def(py::init<>())
        .def_readwrite("v_high", &PWMParams::v_high, "High voltage level (V)")
        .def_readwrite("v_low", &PWMParams::v_low, "Low voltage level (V)")
        .def_readwrite("frequency", &PWMParams::frequency, "Switching frequency (Hz)")
        .def_readwrite("duty", &PWMParams::duty, "Duty cycle (0-1)")
        .def_readwrite("phase", &PWMParams::phase, "Initial phase (rad)")
        .def_readwrite("dead_time", &PWMParams::dead_time, "Dead time (s)")
        .def_readwrite("rise_time", &PWMParams::rise_time, "Rise time (s)")
        .def_readwrite("fall_time", &PWMParams::fall_time, "Fall time (s)");

    py::class_<SineParams>(m, "SineParams", "Sine voltage source parameters")
        .def(py::init<>())
        .def_readwrite("amplitude", &SineParams::amplitude, "Peak amplitude (V)")
        .def_readwrite("offset", &SineParams::offset, "DC offset (V)")
        .def_readwrite("frequency", &SineParams::frequency, "Frequency (Hz)")
        .def_readwrite("phase", &SineParams::phase, "Initial phase (rad)");

    py::class_<RampParams>(m, "RampParams", "Ramp/triangle generator parameters")
        .def(py::init<>())
        .def_readwrite("v_min", &RampParams::v_min, "Minimum voltage")
        .def_readwrite("v_max", &RampParams::v_max, "Maximum voltage")
        .def_readwrite("frequency", &RampParams::frequency, "Frequency (Hz)")
        .def_readwrite("phase", &RampParams::phase, "Initial phase (rad)")
        .def_readwrite("triangle", &RampParams::triangle, "Triangle (true) or sawtooth (false)");

    py::class_<PulseParams>(m, "PulseParams", "Pulse voltage source parameters")
        .def(py::init<>())
        .def_readwrite("v_initial", &PulseParams::v_initial, "Initial voltage")
        .def_readwrite("v_pulse", &PulseParams::v_pulse, "Pulse voltage")
        .def_readwrite("t_delay", &PulseParams::t_delay, "Delay before pulse (s)")
        .def_readwrite("t_rise", &PulseParams::t_rise, "Rise time (s)")
        .def_readwrite("t_fall", &PulseParams::t_fall, "Fall time (s)")
        .def_readwrite("t_width", &PulseParams::t_width, "Pulse width (s)")
        .def_readwrite("period", &PulseParams::period, "Period (0 = single pulse) (s)");
}

// Refused as the circuit's builders refuse them: a stand-alone source evaluates the same waveform.
PWMVoltageSource checked_pwm(const std::string& name, const PWMParams& params) {
    require_valid_source(params);
    return PWMVoltageSource(name, params);
}

PulseVoltageSource checked_pulse(const std::string& name, const PulseParams& params) {
    require_valid_source(params);
    return PulseVoltageSource(name, params);
}

void register_waveform_sources(py::module_& m) {
    py::class_<PWMVoltageSource>(m, "PWMVoltageSource", "PWM voltage source")
        .def(py::init([](const PWMParams& params, const std::string& name) { return checked_pwm(name, params); }),
             py::arg("params"), py::arg("name") = "")
        .def(py::init([](double v_high, double v_low, double frequency, double duty, const std::string& name) {
                 PWMParams params;
                 params.v_high = v_high;
                 params.v_low = v_low;
                 params.frequency = frequency;
                 params.duty = duty;
                 return checked_pwm(name, params);
             }),
             py::arg("v_high"), py::arg("v_low"), py::arg("frequency"), py::arg("duty"), py::arg("name") = "")
        .def("params", py::overload_cast<>(&PWMVoltageSource::params), py::return_value_policy::reference_internal)
        .def("frequency", &PWMVoltageSource::frequency)
        .def("period", &PWMVoltageSource::period)
        .def("set_duty", &PWMVoltageSource::set_duty, py::arg("duty"))
        .def(
            "set_duty_callback",
            [](PWMVoltageSource& source, PWMVoltageSource::DutyCallback callback) {
                source.set_duty_callback(naming_duty_callback(source.name(), std::move(callback)));
            },
            py::arg("callback"))
        .def("clear_duty_callback", &PWMVoltageSource::clear_duty_callback)
        .def("duty_at", &PWMVoltageSource::duty_at, py::arg("t"))
        .def("voltage_at", &PWMVoltageSource::voltage_at, py::arg("t"))
        .def("state_at", &PWMVoltageSource::state_at, py::arg("t"));

    py::class_<SineVoltageSource>(m, "SineVoltageSource", "Sinusoidal voltage source")
        .def(py::init([](const SineParams& params, const std::string& name) { return SineVoltageSource(name, params); }),
             py::arg("params"), py::arg("name") = "")
        .def(py::init([](double amplitude, double frequency, double offset, const std::string& name) {
                 SineParams params;
                 params.amplitude = amplitude;
                 params.offset = offset;
                 params.frequency = frequency;
                 return SineVoltageSource(name, params);
             }),
             py::arg("amplitude"), py::arg("frequency"), py::arg("offset") = 0.0, py::arg("name") = "")
        .def("params", py::overload_cast<>(&SineVoltageSource::params), py::return_value_policy::reference_internal)
        .def("voltage_at", &SineVoltageSource::voltage_at, py::arg("t"));

    py::class_<PulseVoltageSource>(m, "PulseVoltageSource", "Pulse voltage source")
        .def(py::init([](const PulseParams& params, const std::string& name) { return checked_pulse(name, params); }),
             py::arg("params"), py::arg("name") = "")
        .def("params", py::overload_cast<>(&PulseVoltageSource::params), py::return_value_policy::reference_internal)
        .def("voltage_at", &PulseVoltageSource::voltage_at, py::arg("t"));

    py::class_<RampGenerator>(m, "RampGenerator", "Ramp/triangle waveform generator")
        .def(py::init<const RampParams&>(), py::arg("params") = RampParams())
        .def(py::init([](double frequency, double v_min, double v_max, bool triangle) {
                 RampParams params;
                 params.frequency = frequency;
                 params.v_min = v_min;
                 params.v_max = v_max;
                 params.triangle = triangle;
                 return RampGenerator(params);
             }),
             py::arg("frequency"), py::arg("v_min") = 0.0, py::arg("v_max") = 1.0, py::arg("triangle") = false)
        .def("params", py::overload_cast<>(&RampGenerator::params), py::return_value_policy::reference_internal)
        .def("frequency", &RampGenerator::frequency)
        .def("period", &RampGenerator::period)
        .def("value_at", &RampGenerator::value_at, py::arg("t"));
}

}  // namespace

void register_sources(py::module_& m) {
    register_waveform_records(m);
    register_waveform_sources(m);
}

}  // namespace tarvex::python
