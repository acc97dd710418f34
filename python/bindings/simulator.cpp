// The Simulator: one circuit, its own copy of the options, and the analyses over them.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/registration.hpp"
#include "bindings/state_vector.hpp"
#include "drivers/interrupt_control.hpp"
#include "tarvex/simulation/option_checks.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

namespace {

// From Python a transient hands out no samples and no events while it runs (the result
// holds them all) and is never paused; Ctrl-C stops it and raises KeyboardInterrupt.
using DataCallback = std::function<void(double, const Eigen::VectorXd&)>;

// Every analysis from Python stops at Ctrl-C, which then raises KeyboardInterrupt; the
// simulator's caster refuses it while another thread holds the circuit.
DCAnalysisResult dc_point(Simulator& simulator) {
    return run_interruptible(simulator.circuit, [&](InterruptControl*) { return simulator.dc_operating_point(); });
}

SimulationResult transient_from_dc_point(Simulator& simulator) {
    return run_interruptible(simulator.circuit, [&](InterruptControl* control) {
        return simulator.run_transient(DataCallback{}, Simulator::EventCallback{}, control);
    });
}

SimulationResult transient_from_state(Simulator& simulator, const StateVector& x0) {
    return run_interruptible(simulator.circuit, [&](InterruptControl* control) {
        return simulator.run_transient(x0.values, DataCallback{}, Simulator::EventCallback{}, control);
    });
}

PeriodicSteadyStateResult shooting_from_dc_point(Simulator& simulator, const PeriodicSteadyStateOptions& options) {
    return run_interruptible(simulator.circuit, [&](InterruptControl* control) {
        return simulator.run_periodic_shooting(options, control);
    });
}

PeriodicSteadyStateResult shooting_from_state(Simulator& simulator, const StateVector& x0,
                                              const PeriodicSteadyStateOptions& options) {
    return run_interruptible(simulator.circuit, [&](InterruptControl* control) {
        return simulator.run_periodic_shooting(x0.values, options, control);
    });
}

// A num_samples below 3 runs with 3 samples, as the analysis takes it; the call says so.
void warn_of_sample_meaning(const HarmonicBalanceOptions& options) {
    if (const std::optional<std::string> meaning = harmonic_balance_sample_meaning(options)) {
        if (PyErr_WarnEx(PyExc_UserWarning, meaning->c_str(), 1) != 0) {
            throw py::error_already_set();
        }
    }
}

HarmonicBalanceResult harmonic_balance_from_dc_point(Simulator& simulator, const HarmonicBalanceOptions& options) {
    warn_of_sample_meaning(options);
    return run_interruptible(simulator.circuit, [&](InterruptControl* control) {
        return simulator.run_harmonic_balance(options, control);
    });
}

HarmonicBalanceResult harmonic_balance_from_state(Simulator& simulator, const StateVector& x0,
                                                  const HarmonicBalanceOptions& options) {
    warn_of_sample_meaning(options);
    return run_interruptible(simulator.circuit, [&](InterruptControl* control) {
        return simulator.run_harmonic_balance(x0.values, options, control);
    });
}

}  // namespace

void register_simulator(py::module_& m) {
    using Shooting = PeriodicSteadyStateOptions;
    using Harmonic = HarmonicBalanceOptions;
    // The simulator refers to the circuit without owning it: the circuit lives at least as long.
    py::class_<Simulator>(m, "Simulator", "Runtime simulator interface")
        .def(py::init<Circuit&, const SimulationOptions&>(), py::arg("circuit"),
             py::arg("options") = SimulationOptions(), py::keep_alive<1, 2>())
        .def("dc_operating_point", &dc_point, "Solve the DC operating point")
        .def("run_transient", &transient_from_dc_point, "Run transient simulation from computed DC initial state")
        .def("run_transient", &transient_from_state, py::arg("x0"),
             "Run transient simulation with explicit initial state")
        .def("run_periodic_shooting", &shooting_from_dc_point,
             py::arg("options") = Shooting(), "Run periodic steady-state using shooting method")
        .def("run_periodic_shooting", &shooting_from_state, py::arg("x0"), py::arg("options") = Shooting(),
             "Run periodic steady-state using shooting method with explicit initial state")
        .def("run_harmonic_balance", &harmonic_balance_from_dc_point,
             py::arg("options") = Harmonic(), "Run harmonic balance solver")
        .def("run_harmonic_balance", &harmonic_balance_from_state, py::arg("x0"), py::arg("options") = Harmonic(),
             "Run harmonic balance with explicit initial state")
        .def("set_switching_energy", &Simulator::set_switching_energy, py::arg("device_name"), py::arg("energy"))
        .def("set_switching_energy_surface", &Simulator::set_switching_energy_surface, py::arg("device_name"),
             py::arg("surface"))
        .def_property(
            "options", [](const Simulator& simulator) { return simulator.options; }, &Simulator::set_options,
            "Get or set simulation options");
}

}  // namespace tarvex::python
