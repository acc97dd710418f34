// Stand-alone device models and the semiconductor parameter records. Python passes the
// device name last (default ""), whatever order the native constructors take.

#include <string>

#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"
#include "tarvex/core/devices.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

// Each factory lambda returns the device by value, and pybind11 moves or copies it into the new
// Python object. Every class bound here therefore has to be movable or copyable.
void register_devices(py::module_& m) {
    // Resistor(100.0, "R1") becomes Resistor("R1", 100.0) natively; resistance is the only
    // required argument.
    py::class_<Resistor>(m, "Resistor", "CRTP Resistor device")
        .def(py::init([](double resistance, const std::string& name) { return Resistor(name, resistance); }),
             py::arg("resistance"), py::arg("name") = "")
        .def("resistance", &Resistor::resistance)
        .def("name", &Resistor::name);

    // initial_voltage defaults to 0.0. set_timestep is bound without py::arg, so Python must pass
    // its arguments by position; keywords are refused.
    py::class_<Capacitor>(m, "Capacitor", "CRTP Capacitor device")
        .def(py::init([](double capacitance, double initial_voltage, const std::string& name) {
                 return Capacitor(name, capacitance, initial_voltage);
             }),
             py::arg("capacitance"), py::arg("initial_voltage") = 0.0, py::arg("name") = "")
        .def("capacitance", &Capacitor::capacitance)
        .def("name", &Capacitor::name)
        .def("set_timestep", &Capacitor::set_timestep);

    // Mirrors Capacitor: initial_current defaults to 0.0, and set_timestep again accepts
    // positional arguments only.
    py::class_<Inductor>(m, "Inductor", "CRTP Inductor device")
        .def(py::init([](double inductance, double initial_current, const std::string& name) {
                 return Inductor(name, inductance, initial_current);
             }),
             py::arg("inductance"), py::arg("initial_current") = 0.0, py::arg("name") = "")
        .def("inductance", &Inductor::inductance)
        .def("name", &Inductor::name)
        .def("set_timestep", &Inductor::set_timestep);

    py::class_<VoltageSource>(m, "VoltageSource", "CRTP Voltage source")
        .def(py::init([](double voltage, const std::string& name) { return VoltageSource(name, voltage); }),
             py::arg("voltage"), py::arg("name") = "")
        .def("voltage", &VoltageSource::voltage)
        .def("name", &VoltageSource::name);

    py::class_<CurrentSource>(m, "CurrentSource", "CRTP Current source")
        .def(py::init([](double current, const std::string& name) { return CurrentSource(name, current); }),
             py::arg("current"), py::arg("name") = "")
        .def("current", &CurrentSource::current)
        .def("name", &CurrentSource::name);

    // Both conductances have defaults, 1000.0 and 1e-9, so IdealDiode() builds a diode with the
    // name "".
    py::class_<IdealDiode>(m, "IdealDiode", "Ideal diode with on/off conductance")
        .def(py::init([](double g_on, double g_off, const std::string& name) { return IdealDiode(name, g_on, g_off); }),
             py::arg("g_on") = 1000.0, py::arg("g_off") = 1e-9, py::arg("name") = "")
        .def("is_conducting", &IdealDiode::is_conducting)
        .def("name", &IdealDiode::name);

    // IdealSwitch(closed=True) starts closed with the default conductances. set_state, bound
    // without py::arg, accepts no keywords.
    py::class_<IdealSwitch>(m, "IdealSwitch", "Controllable ideal switch")
        .def(py::init([](double g_on, double g_off, bool closed, const std::string& name) {
                 return IdealSwitch(name, g_on, g_off, closed);
             }),
             py::arg("g_on") = 1000000.0, py::arg("g_off") = 1e-12, py::arg("closed") = false, py::arg("name") = "")
        .def("close", &IdealSwitch::close)
        .def("open", &IdealSwitch::open)
        .def("set_state", &IdealSwitch::set_state)
        .def("is_closed", &IdealSwitch::is_closed)
        .def("name", &IdealSwitch::name);

    // Built empty, then edited field by field. The Python name lambda_ keeps the trailing
    // underscore because lambda is a Python keyword.
    py::class_<MOSFET::Params>(m, "MOSFETParams", "MOSFET Level 1 parameters")
        .def(py::init<>())
        .def_readwrite("vth", &MOSFET::Params::vth, "Threshold voltage (V)")
        .def_readwrite("kp", &MOSFET::Params::kp, "Transconductance (A/V^2)")
        .def_readwrite("lambda_", &MOSFET::Params::lambda_, "Channel-length modulation (1/V)")
        .def_readwrite("g_off", &MOSFET::Params::g_off, "Off-state conductance")
        .def_readwrite("is_nmos", &MOSFET::Params::is_nmos, "True for NMOS, False for PMOS");

    // Three constructors are tried in order: no argument or a lone string picks the first, a
    // MOSFETParams the second, numbers the third. MOSFET(0.7, 2e-5) fails the first two and builds
    // with vth=0.7, kp=2e-5 and is_nmos=True. overload_cast<> selects the non-const params(), and
    // reference_internal hands Python a view kept alive with the device, so editing its fields
    // edits the device.
    py::class_<MOSFET>(m, "MOSFET", "MOSFET Level 1 (Shichman-Hodges) model")
        .def(py::init([](const std::string& name) { return MOSFET(name); }), py::arg("name") = "")
        .def(py::init([](const MOSFET::Params& params, const std::string& name) { return MOSFET(name, params); }),
             py::arg("params"), py::arg("name") = "")
        .def(py::init([](double vth, double kp, bool is_nmos, const std::string& name) {
                 // Starts from a default-constructed Params, so lambda_ and g_off keep their
                 // defaults; only vth, kp and is_nmos come from the call.
                 MOSFET::Params params;
                 params.vth = vth;
                 params.kp = kp;
                 params.is_nmos = is_nmos;
                 return MOSFET(name, params);
             }),
             py::arg("vth"), py::arg("kp"), py::arg("is_nmos") = true, py::arg("name") = "")
        .def("params", py::overload_cast<>(&MOSFET::params), py::return_value_policy::reference_internal)
        .def("name", &MOSFET::name);

    py::class_<IGBT::Params>(m, "IGBTParams", "IGBT parameters")
        .def(py::init<>())
        .def_readwrite("vth", &IGBT::Params::vth, "Gate threshold voltage (V)")
        .def_readwrite("g_on", &IGBT::Params::g_on, "On-state conductance (S)")
        .def_readwrite("g_off", &IGBT::Params::g_off, "Off-state conductance (S)")
        .def_readwrite("v_ce_sat", &IGBT::Params::v_ce_sat, "Collector-emitter saturation (V)");

    // Uses the same three-way overload order as MOSFET. IGBT(4.5) fails the name-only form, since
    // a float is not a string, skips the params form and builds with vth=4.5 and g_on=10000.0.
    // params() likewise returns a view that edits the device.
    py::class_<IGBT>(m, "IGBT", "Simplified IGBT power device model")
        .def(py::init([](const std::string& name) { return IGBT(name); }), py::arg("name") = "")
        .def(py::init([](const IGBT::Params& params, const std::string& name) { return IGBT(name, params); }),
             py::arg("params"), py::arg("name") = "")
        .def(py::init([](double vth, double g_on, const std::string& name) {
                 // g_off and v_ce_sat keep the values of a default-constructed Params.
                 IGBT::Params params;
                 params.vth = vth;
                 params.g_on = g_on;
                 return IGBT(name, params);
             }),
             py::arg("vth"), py::arg("g_on") = 10000.0, py::arg("name") = "")
        .def("is_conducting", &IGBT::is_conducting)
        .def("params", py::overload_cast<>(&IGBT::params), py::return_value_policy::reference_internal)
        .def("name", &IGBT::name);
}

}  // namespace tarvex::python
