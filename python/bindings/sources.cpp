// Waveform parameter records and the stand-alone waveform objects.

#include <stdexcept>
#include <string>
#include <unordered_set>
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

// Addresses of the records inside the sources whose params() has handed them out, while
// those sources live. Every access holds the interpreter lock. Never destroyed: sources may
// outlive static destruction at exit.
std::unordered_set<const void*>& source_records() {
    // The set is created on the first call only; every later call, from the field setters and from
    // source_params alike, returns that same set, so both see the same registrations.
    static auto* records = new std::unordered_set<const void*>();
    return *records;
}

// params() hands out the source's own record, so that a field set on it changes the
// waveform; the change is checked as the source's constructor checks its record, and a
// value the source cannot use leaves the record as it was. A record of its own, not yet
// given to a source, takes any number.
template <class Params>
void def_source_field(py::class_<Params>& cls, const char* name, double Params::*field, const char* doc) {
    cls.def_property(
        name, [field](const Params& record) { return record.*field; },
        [field](Params& record, double value) {
            // A record is checked only if source_params registered its address; a record built in
            // Python with PWMParams() or the like never is, so its setter stores any value
            // unchecked.
            if (source_records().count(&record) != 0) {
                // The new value is checked on a copy: if require_valid_source throws, the
                // exception reaches Python and the assignment below is skipped, so the live record
                // keeps its old value.
                Params changed = record;
                changed.*field = value;
                require_valid_source(changed);
            }
            // Reached both for unregistered records and for registered ones whose changed copy
            // passed the check; the field is written only here.
            record.*field = value;
        },
        doc);
}

// The record stays registered until the source's Python object goes: the weak reference's
// callback runs after the source itself is destroyed and before its memory can hold a
// record of another owner.
template <class Source>
auto& source_params(Source& source) {
    // The reference points into the source itself, which is why writes through it change the
    // waveform and why its address can serve as the registry key.
    auto& record = source.params();
    // Each record is registered once: a second params() call finds its address and skips creating
    // another weak reference, so there is only one callback per record to erase it.
    if (source_records().count(&record) == 0) {
        // For a source that Python already holds, this yields that existing Python object, which
        // the weak reference below watches.
        const py::object owner = py::cast(&source, py::return_value_policy::reference);
        const void* address = &record;
        // The callback runs when the source's Python object dies; it erases the address, then
        // drops the extra reference to the weak reference itself that release() below leaves in
        // place.
        py::weakref(owner, py::cpp_function([address](py::handle reference) {
            source_records().erase(address);
            reference.dec_ref();
        })).release();
        // Inserted only after the weak reference exists, so if creating it throws, no address is
        // left registered without a callback to remove it.
        source_records().insert(address);
    }
    return record;
}

// PWM, sine and pulse records get checked setters; the ramp record uses plain def_readwrite, so
// its fields are stored as given, even on a record obtained from RampGenerator.params().
void register_waveform_records(py::module_& m) {
    py::class_<PWMParams> pwm(m, "PWMParams", "PWM voltage source parameters");
    // A record made through this constructor is not registered and accepts any values; it is
    // checked only when passed to a source constructor through checked below.
    pwm.def(py::init<>());
    def_source_field(pwm, "v_high", &PWMParams::v_high, "High voltage level (V)");
    def_source_field(pwm, "v_low", &PWMParams::v_low, "Low voltage level (V)");
    def_source_field(pwm, "frequency", &PWMParams::frequency, "Switching frequency (Hz)");
    def_source_field(pwm, "duty", &PWMParams::duty, "Duty cycle (0-1)");
    def_source_field(pwm, "phase", &PWMParams::phase, "Initial phase (rad)");
    def_source_field(pwm, "dead_time", &PWMParams::dead_time, "Dead time (s)");
    def_source_field(pwm, "rise_time", &PWMParams::rise_time, "Rise time (s)");
    def_source_field(pwm, "fall_time", &PWMParams::fall_time, "Fall time (s)");

    py::class_<SineParams> sine(m, "SineParams", "Sine voltage source parameters");
    sine.def(py::init<>());
    def_source_field(sine, "amplitude", &SineParams::amplitude, "Peak amplitude (V)");
    def_source_field(sine, "offset", &SineParams::offset, "DC offset (V)");
    def_source_field(sine, "frequency", &SineParams::frequency, "Frequency (Hz)");
    def_source_field(sine, "phase", &SineParams::phase, "Initial phase (rad)");

    py::class_<RampParams>(m, "RampParams", "Ramp/triangle generator parameters")
        .def(py::init<>())
        .def_readwrite("v_min", &RampParams::v_min, "Minimum voltage")
        .def_readwrite("v_max", &RampParams::v_max, "Maximum voltage")
        .def_readwrite("frequency", &RampParams::frequency, "Frequency (Hz)")
        .def_readwrite("phase", &RampParams::phase, "Initial phase (rad)")
        .def_readwrite("triangle", &RampParams::triangle, "Triangle (true) or sawtooth (false)");

    py::class_<PulseParams> pulse(m, "PulseParams", "Pulse voltage source parameters");
    pulse.def(py::init<>());
    def_source_field(pulse, "v_initial", &PulseParams::v_initial, "Initial voltage");
    def_source_field(pulse, "v_pulse", &PulseParams::v_pulse, "Pulse voltage");
    def_source_field(pulse, "t_delay", &PulseParams::t_delay, "Delay before pulse (s)");
    def_source_field(pulse, "t_rise", &PulseParams::t_rise, "Rise time (s)");
    def_source_field(pulse, "t_fall", &PulseParams::t_fall, "Fall time (s)");
    def_source_field(pulse, "t_width", &PulseParams::t_width, "Pulse width (s)");
    def_source_field(pulse, "period", &PulseParams::period, "Period (0 = single pulse) (s)");
}

// Refused as the circuit's builders refuse them: a stand-alone source evaluates the same waveform.
template <class Source, class Params>
Source checked(const std::string& name, const Params& params) {
    // The check runs before the source exists, so a refused record raises without building a
    // source.
    require_valid_source(params);
    return Source(name, params);
}

void register_waveform_sources(py::module_& m) {
    py::class_<PWMVoltageSource>(m, "PWMVoltageSource", "PWM voltage source")
        .def(py::init([](const PWMParams& params, const std::string& name) {
                 return checked<PWMVoltageSource>(name, params);
             }),
             py::arg("params"), py::arg("name") = "")
        .def(py::init([](double v_high, double v_low, double frequency, double duty, const std::string& name) {
                 PWMParams params;
                 params.v_high = v_high;
                 params.v_low = v_low;
                 params.frequency = frequency;
                 params.duty = duty;
                 return checked<PWMVoltageSource>(name, params);
             }),
             py::arg("v_high"), py::arg("v_low"), py::arg("frequency"), py::arg("duty"), py::arg("name") = "")
        .def("params", &source_params<PWMVoltageSource>, py::return_value_policy::reference_internal)
        .def("frequency", &PWMVoltageSource::frequency)
        .def("period", &PWMVoltageSource::period)
        .def("set_duty", &PWMVoltageSource::set_duty, py::arg("duty"))
        .def(
            "set_duty_callback",
            [](PWMVoltageSource& source, PWMVoltageSource::DutyCallback callback) {
                // The Python callback is wrapped by naming_duty_callback with the source's name
                // before the source stores it.
                source.set_duty_callback(naming_duty_callback(source.name(), std::move(callback)));
            },
            py::arg("callback"))
        .def("clear_duty_callback", &PWMVoltageSource::clear_duty_callback)
        .def("duty_at", &PWMVoltageSource::duty_at, py::arg("t"))
        .def("voltage_at", [](const PWMVoltageSource& s, double t) { return s.voltage_at(t); }, py::arg("t"))
        .def("state_at", &PWMVoltageSource::state_at, py::arg("t"));

    py::class_<SineVoltageSource>(m, "SineVoltageSource", "Sinusoidal voltage source")
        .def(py::init([](const SineParams& params, const std::string& name) {
                 return checked<SineVoltageSource>(name, params);
             }),
             py::arg("params"), py::arg("name") = "")
        .def(py::init([](double amplitude, double frequency, double offset, const std::string& name) {
                 SineParams params;
                 params.amplitude = amplitude;
                 params.offset = offset;
                 params.frequency = frequency;
                 return checked<SineVoltageSource>(name, params);
             }),
             py::arg("amplitude"), py::arg("frequency"), py::arg("offset") = 0.0, py::arg("name") = "")
        .def("params", &source_params<SineVoltageSource>, py::return_value_policy::reference_internal)
        .def("voltage_at", &SineVoltageSource::voltage_at, py::arg("t"));

    py::class_<PulseVoltageSource>(m, "PulseVoltageSource", "Pulse voltage source")
        .def(py::init([](const PulseParams& params, const std::string& name) {
                 return checked<PulseVoltageSource>(name, params);
             }),
             py::arg("params"), py::arg("name") = "")
        .def("params", &source_params<PulseVoltageSource>, py::return_value_policy::reference_internal)
        .def("voltage_at", [](const PulseVoltageSource& s, double t) { return s.voltage_at(t); }, py::arg("t"));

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
    // Records are registered first: the RampParams() default argument must be convertible to
    // Python when register_waveform_sources defines it, and parameter types then show under their
    // Python names in signatures.
    register_waveform_records(m);
    register_waveform_sources(m);
}

}  // namespace tarvex::python
