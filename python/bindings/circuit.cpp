// The mixed-domain records and the runtime Circuit.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/duty_callbacks.hpp"
#include "bindings/registration.hpp"
#include "tarvex/core/circuit.hpp"
#include "tarvex/core/messages.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

namespace {

// A state vector from Python must match the circuit exactly: a longer one is as much a
// caller's mistake as a shorter one, which the circuit itself rejects.
const Eigen::VectorXd& checked_state(const Circuit& circuit, const Eigen::VectorXd& x) {
    // The size is compared with system_size, which counts nodes plus branches. For example, with 3
    // nodes and 1 branch, a vector of 3 or 5 elements throws invalid_argument, and pybind11 raises
    // that as ValueError in Python.
    if (x.size() != circuit.system_size()) {
        throw std::invalid_argument(vector_size_mismatch_message("State vector", x.size(), circuit.system_size()));
    }
    // The argument's own reference is returned, so callers can wrap an argument inline and pass it
    // on without a copy.
    return x;
}

// The circuit, once it may be changed: nothing holds it. Every caller's call that writes what
// an analysis or a walk reads, and that the analyses use internally too (time, timestep,
// assembly scratch, histories, mixed-domain state, the device parameters that recovery
// clamps), passes here, so that it is refused from any thread and from a running analysis's
// own callbacks.
Circuit& to_change(Circuit& circuit) {
    // The check runs before any mutating call that is chained on the returned reference, so a
    // refused call never reaches the member function.
    circuit.refuse_change();
    return circuit;
}

// Turns a pointer to a non-const member function into a lambda with the same parameters after a
// leading Circuit&, with Args deduced from the pointer. Each mutating binding gets the to_change
// check without a hand-written lambda, and its py::arg list still lines up. A method taking one
// double yields a callable (Circuit&, double).
template <typename Result, typename... Args>
auto changing(Result (Circuit::*method)(Args...)) {
    // The member pointer is captured by value, so the lambda holds no reference to this function's
    // frame. Each argument is forwarded as the member declares it.
    return [method](Circuit& circuit, Args... args) -> Result {
        return (to_change(circuit).*method)(std::forward<Args>(args)...);
    };
}

// Records that the mixed-domain API passes in and out, each built empty by its default
// constructor. A field held in a standard container is converted by copy on every read, so
// changing the returned list or dict in place leaves the record unchanged; assign the whole field
// instead.
void register_virtual_records(py::module_& m) {
    py::class_<VirtualComponent>(m, "VirtualComponent", "Non-stamping runtime component descriptor")
        .def(py::init<>())
        .def_readwrite("type", &VirtualComponent::type)
        .def_readwrite("name", &VirtualComponent::name)
        .def_readwrite("nodes", &VirtualComponent::nodes)
        .def_readwrite("numeric_params", &VirtualComponent::numeric_params)
        .def_readwrite("metadata", &VirtualComponent::metadata);

    py::class_<MixedDomainStepResult>(m, "MixedDomainStepResult", "Mixed-domain scheduler output for one timestep")
        .def(py::init<>())
        .def_readwrite("phase_order", &MixedDomainStepResult::phase_order)
        .def_readwrite("channel_values", &MixedDomainStepResult::channel_values);

    py::class_<VirtualChannelMetadata>(m, "VirtualChannelMetadata", "Metadata for a mixed-domain channel")
        .def(py::init<>())
        .def_readwrite("component_type", &VirtualChannelMetadata::component_type)
        .def_readwrite("component_name", &VirtualChannelMetadata::component_name)
        .def_readwrite("source_component", &VirtualChannelMetadata::source_component)
        .def_readwrite("domain", &VirtualChannelMetadata::domain)
        .def_readwrite("unit", &VirtualChannelMetadata::unit)
        .def_readwrite("nodes", &VirtualChannelMetadata::nodes);
}

// Bound straight to the member functions. The self argument still converts through the Circuit
// caster, so the rule for other threads applies, but these calls skip to_change.
void register_circuit_nodes(py::class_<Circuit>& c) {
    c.def("add_node", &Circuit::add_node, py::arg("name"), "Add a named node and return its index")
        .def("get_node", &Circuit::get_node, py::arg("name"), "Get node index by name (-1 for ground)")
        .def_static("ground", &Circuit::ground, "Get ground node index")
        .def("num_nodes", &Circuit::num_nodes, "Number of non-ground nodes")
        .def("num_branches", &Circuit::num_branches, "Number of branch currents (for VS, inductors)")
        .def("system_size", &Circuit::system_size, "Total system size (nodes + branches)")
        .def("node_name", &Circuit::node_name, py::arg("index"), "Get node name by index")
        .def("node_names", &Circuit::node_names, "Get all node names")
        .def("signal_names", &Circuit::signal_names, "Get signal names in state-vector order")
        .def("initial_state", &Circuit::initial_state, "Build initial state vector from device initial conditions");
}

// The defaults given in py::arg, such as ic = 0.0 or g_on = 1e6, are converted when these methods
// are defined, so a Python call that omits them passes these values. MOSFET::Params() and
// IGBT::Params() are likewise built once here. pybind11 tries the two add_pwm_voltage_source
// overloads, and the two add_sine_voltage_source overloads, in the order they are defined, so a
// call with a params object matches the first and one with plain numbers the second.
void register_circuit_builders(py::class_<Circuit>& c) {
    c.def("add_resistor", &Circuit::add_resistor, py::arg("name"), py::arg("n1"), py::arg("n2"), py::arg("R"),
          "Add resistor between nodes n1 and n2")
        .def("add_capacitor", &Circuit::add_capacitor, py::arg("name"), py::arg("n1"), py::arg("n2"), py::arg("C"),
             py::arg("ic") = 0.0, "Add capacitor between nodes n1 and n2")
        .def("add_snubber_rc", &Circuit::add_snubber_rc, py::arg("name"), py::arg("n1"), py::arg("n2"),
             py::arg("R"), py::arg("C"), py::arg("ic") = 0.0,
             "Add RC snubber (parallel R-C) between nodes n1 and n2")
        .def("add_inductor", &Circuit::add_inductor, py::arg("name"), py::arg("n1"), py::arg("n2"), py::arg("L"),
             py::arg("ic") = 0.0, "Add inductor between nodes n1 and n2")
        .def("add_voltage_source", &Circuit::add_voltage_source, py::arg("name"), py::arg("npos"), py::arg("nneg"),
             py::arg("V"), "Add voltage source from npos to nneg")
        .def("add_current_source", &Circuit::add_current_source, py::arg("name"), py::arg("npos"), py::arg("nneg"),
             py::arg("I"), "Add current source from npos to nneg")
        .def("add_diode", &Circuit::add_diode, py::arg("name"), py::arg("anode"), py::arg("cathode"),
             py::arg("g_on") = 1000.0, py::arg("g_off") = 1e-9, "Add ideal diode from anode to cathode")
        .def("add_switch", &Circuit::add_switch, py::arg("name"), py::arg("n1"), py::arg("n2"),
             py::arg("closed") = false, py::arg("g_on") = 1e6, py::arg("g_off") = 1e-12,
             "Add controllable switch between n1 and n2")
        .def("add_vcswitch", &Circuit::add_vcswitch, py::arg("name"), py::arg("ctrl"), py::arg("t1"), py::arg("t2"),
             py::arg("v_threshold") = 2.5, py::arg("g_on") = 1000.0, py::arg("g_off") = 1e-9,
             "Add voltage-controlled switch: ON when V(ctrl) > v_threshold. Ideal for PWM-driven converters only "
             "when a driver sets it (bind_switch_driver): through ctrl its conductance is g_off + (g_on - g_off) * "
             "(1 + tanh(2 * (V(ctrl) - v_threshold))) / 2, still 4.5e-5 * g_on 2.5 V below v_threshold and near "
             "g_off only 7.5 V below.")
        .def("add_mosfet", &Circuit::add_mosfet, py::arg("name"), py::arg("gate"), py::arg("drain"),
             py::arg("source"), py::arg("params") = MOSFET::Params(), "Add MOSFET with gate, drain, source nodes")
        .def("add_igbt", &Circuit::add_igbt, py::arg("name"), py::arg("gate"), py::arg("collector"),
             py::arg("emitter"), py::arg("params") = IGBT::Params(), "Add IGBT with gate, collector, emitter nodes")
        .def("add_transformer", &Circuit::add_transformer, py::arg("name"), py::arg("p1"), py::arg("p2"),
             py::arg("s1"), py::arg("s2"), py::arg("turns_ratio") = 1.0,
             "Add ideal transformer with turns ratio N:1 (p1,p2=primary, s1,s2=secondary)")
        .def("add_pwm_voltage_source",
             py::overload_cast<const std::string&, int, int, const PWMParams&>(&Circuit::add_pwm_voltage_source),
             py::arg("name"), py::arg("npos"), py::arg("nneg"), py::arg("params"),
             "Add PWM voltage source from npos to nneg")
        .def("add_pwm_voltage_source",
             py::overload_cast<const std::string&, int, int, double, double, double, double>(
                 &Circuit::add_pwm_voltage_source),
             py::arg("name"), py::arg("npos"), py::arg("nneg"), py::arg("v_high"), py::arg("v_low"),
             py::arg("frequency"), py::arg("duty"), "Add PWM voltage source with simple parameters")
        .def("add_sine_voltage_source",
             py::overload_cast<const std::string&, int, int, const SineParams&>(&Circuit::add_sine_voltage_source),
             py::arg("name"), py::arg("npos"), py::arg("nneg"), py::arg("params"), "Add sinusoidal voltage source")
        .def("add_sine_voltage_source",
             py::overload_cast<const std::string&, int, int, double, double, double>(
                 &Circuit::add_sine_voltage_source),
             py::arg("name"), py::arg("npos"), py::arg("nneg"), py::arg("amplitude"), py::arg("frequency"),
             py::arg("offset") = 0.0, "Add sinusoidal voltage source with simple parameters")
        .def("add_pulse_voltage_source", &Circuit::add_pulse_voltage_source, py::arg("name"), py::arg("npos"),
             py::arg("nneg"), py::arg("params"), "Add pulse voltage source");
}

// Of these methods only set_current_time goes through changing; the others are bound directly or,
// for the duty callback, through a lambda without to_change.
void register_circuit_sources_and_time(py::class_<Circuit>& c) {
    c.def("set_pwm_duty", &Circuit::set_pwm_duty, py::arg("name"), py::arg("duty"), "Set fixed duty cycle for PWM source")
        .def(
            "set_pwm_duty_callback",
            [](Circuit& circuit, const std::string& name, Circuit::DutyCallback callback) {
                // The Python callable reaches the circuit only after naming_duty_callback wraps
                // it, together with the source name.
                circuit.set_pwm_duty_callback(name, naming_duty_callback(name, std::move(callback)));
            },
            py::arg("name"), py::arg("callback"),
             "Set duty cycle callback for PWM source")
        .def("clear_pwm_duty_callback", &Circuit::clear_pwm_duty_callback, py::arg("name"),
             "Clear duty callback, use fixed duty")
        .def("get_pwm_state", &Circuit::get_pwm_state, py::arg("name"), "Get PWM state (ON/OFF) at current time")
        .def("set_current_time", changing(&Circuit::set_current_time), py::arg("t"), "Set current simulation time")
        .def("current_time", &Circuit::current_time, "Get current simulation time")
        .def("has_time_varying", &Circuit::has_time_varying, "Check if circuit has time-varying sources")
        .def("bind_switch_driver", &Circuit::bind_switch_driver, py::arg("source_name"),
             py::arg("target_switch_name"), "Bind pulse/PWM voltage source output to a target switch-like component")
        .def("num_devices", &Circuit::num_devices, "Number of devices in circuit");
}

// Adding components and running the scheduler change the circuit and pass through to_change. The
// const queries read directly, still behind the caster's rule for other threads.
void register_circuit_mixed_domain(py::class_<Circuit>& c) {
    c.def(
         "add_virtual_component",
         [](Circuit& circuit, std::string type, std::string name, std::vector<int> nodes,
            std::unordered_map<std::string, double> numeric_params,
            std::unordered_map<std::string, std::string> metadata) {
             // The meaning a netlist gives two target keys, and the warning it gives with it;
             // none for a call that is refused anyway.
             to_change(circuit);
             // ignored_target looks at the name and metadata and returns a message only when some
             // target key is to be ignored. The warning is raised before the component is added.
             // If a warnings filter turns it into an error, PyErr_WarnEx returns nonzero,
             // error_already_set carries that error out, and the component is never added.
             if (std::optional<std::string> ignored = ignored_target(name, metadata)) {
                 if (PyErr_WarnEx(PyExc_UserWarning, ignored->c_str(), 1) != 0) {
                     throw py::error_already_set();
                 }
             }
             // The parameters arrived by value, so they are moved into the circuit rather than
             // copied again.
             circuit.add_virtual_component(std::move(type), std::move(name), std::move(nodes),
                                           std::move(numeric_params), std::move(metadata));
         },
         py::arg("type"), py::arg("name"),
          py::arg("nodes"), py::arg("numeric_params") = std::unordered_map<std::string, double>{},
          py::arg("metadata") = std::unordered_map<std::string, std::string>{},
          "Add mixed-domain virtual component (control/instrumentation/routing)")
        .def("num_virtual_components", &Circuit::num_virtual_components, "Number of virtual components in circuit")
        // A copy: the descriptors handed out must not alias the circuit's own.
        .def("virtual_components", [](const Circuit& circuit) { return circuit.virtual_components(); },
             "Get virtual component descriptors")
        .def("virtual_component_names", &Circuit::virtual_component_names, "Get virtual component names")
        .def("virtual_channel_metadata", &Circuit::virtual_channel_metadata,
             "Get metadata for channels produced by virtual components")
        .def_static("mixed_domain_phase_order", &Circuit::mixed_domain_phase_order,
                    "Get deterministic mixed-domain execution phase order")
        .def(
            "execute_mixed_domain_step",
            [](Circuit& circuit, const Eigen::VectorXd& x, double time) {
                // The change check and the length check both run before the scheduler sees the
                // state. The state is then passed on by reference.
                return to_change(circuit).execute_mixed_domain_step(checked_state(circuit, x), time);
            },
            py::arg("x"), py::arg("time"),
             "Execute mixed-domain scheduler for one state sample")
        .def(
            "evaluate_virtual_signals",
            [](const Circuit& circuit, const Eigen::VectorXd& x) {
                // A const call, so it skips to_change. A wrong-length vector is still refused
                // here, before evaluation.
                return circuit.evaluate_virtual_signals(checked_state(circuit, x));
            },
            py::arg("x"),
             "Evaluate probe-style virtual signals for a state vector");
}

// The assembled sparse system as dense arrays that own their storage.
std::pair<Eigen::MatrixXd, Eigen::VectorXd> dense_system(const Circuit::SparseMatrix& matrix, Eigen::VectorXd vector) {
    // Converting SparseMatrix to MatrixXd stores every absent entry as an explicit zero, so n
    // unknowns cost n*n doubles. For example, 1000 unknowns give an 8 MB matrix. The pair comes
    // back to Python as two arrays through pybind11/eigen.
    return {Eigen::MatrixXd(matrix), std::move(vector)};
}

void register_circuit_switching(py::class_<Circuit>& c) {
    // The clamp bounds are fixed as keyword defaults here, and every call passes all ten to the
    // member. The call goes through changing because it clamps device parameters.
    c.def("apply_numerical_regularization", changing(&Circuit::apply_numerical_regularization),
          py::arg("mosfet_kp_max") = 8.0, py::arg("mosfet_g_off_min") = 1e-7, py::arg("diode_g_on_max") = 300.0,
          py::arg("diode_g_off_min") = 1e-9, py::arg("igbt_g_on_max") = 5000.0, py::arg("igbt_g_off_min") = 1e-9,
          py::arg("switch_g_on_max") = 5e5, py::arg("switch_g_off_min") = 1e-9, py::arg("vcswitch_g_on_max") = 5e5,
          py::arg("vcswitch_g_off_min") = 1e-9, "Clamp overly-ideal nonlinear parameters for convergence fallback");
    c.def("set_switch_state", &Circuit::set_switch_state, py::arg("name"), py::arg("closed"), "Set switch state by name")
        .def("set_timestep", changing(&Circuit::set_timestep), py::arg("dt"), "Set timestep for dynamic elements")
        .def("timestep", &Circuit::timestep, "Get current timestep")
        .def("has_nonlinear", &Circuit::has_nonlinear, "Check if circuit has nonlinear devices")
        .def(
            "assemble_dc",
            [](Circuit& circuit) {
                // Fresh locals on each call, filled by assemble_dc, so one Python call never
                // returns storage from an earlier one.
                Circuit::SparseMatrix G;
                Eigen::VectorXd b;
                to_change(circuit).assemble_dc(G, b);
                return dense_system(G, std::move(b));
            },
            "Assemble G matrix and b vector for DC analysis")
        .def(
            "assemble_jacobian",
            [](Circuit& circuit, const Eigen::VectorXd& x) {
                // The Jacobian and residual are evaluated at the given x. The pair returned is (J,
                // f), in that order, both dense.
                Circuit::SparseMatrix J;
                Eigen::VectorXd f;
                to_change(circuit).assemble_jacobian(J, f, checked_state(circuit, x));
                return dense_system(J, std::move(f));
            },
            py::arg("x"), "Assemble Jacobian J and residual f for Newton iteration");
}

}  // namespace

// The records are registered first, so the signatures generated for Circuit's methods that use
// them show their Python names. The one Circuit class object is then passed to each group
// registrar in turn.
void register_circuit(py::module_& m) {
    register_virtual_records(m);
    py::class_<Circuit> circuit(m, "Circuit", "Runtime circuit builder for simulation");
    // Only a default constructor is bound, so a circuit is built up through the add_ methods after
    // it exists.
    circuit.def(py::init<>());
    register_circuit_nodes(circuit);
    register_circuit_builders(circuit);
    register_circuit_sources_and_time(circuit);
    register_circuit_mixed_domain(circuit);
    register_circuit_switching(circuit);
}

}  // namespace tarvex::python
