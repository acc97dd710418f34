// The results of a transient, a shooting and a harmonic-balance analysis.

#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/field_views.hpp"
#include "bindings/registration.hpp"
#include "tarvex/simulation/records/simulation_result.hpp"
#include "tarvex/simulation/records/steady_state_result.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

// The Simulator analyses fill these results. The default constructors only let Python build empty
// records, whose fields hold the structs' default values.
void register_simulation_results(py::module_& m) {
    using Result = SimulationResult;
    py::class_<Result> result(m, "SimulationResult", "Transient simulation result");
    result.def(py::init<>()).def_readwrite("time", &Result::time);
    def_viewed_field(result, "states", &Result::states);
    def_viewed_field(result, "events", &Result::events);
    result.def_readwrite("mixed_domain_phase_order", &Result::mixed_domain_phase_order)
        .def_readwrite("virtual_channels", &Result::virtual_channels);
    def_viewed_field(result, "virtual_channel_metadata", &Result::virtual_channel_metadata);
    result.def_readwrite("success", &Result::success)
        .def_readwrite("final_status", &Result::final_status)
        .def_readwrite("diagnostic", &Result::diagnostic)
        .def_readwrite("message", &Result::message)
        .def_readwrite("total_steps", &Result::total_steps)
        .def_readwrite("newton_iterations_total", &Result::newton_iterations_total)
        .def_readwrite("timestep_rejections", &Result::timestep_rejections)
        .def_readwrite("total_time_seconds", &Result::total_time_seconds)
        .def_readwrite("linear_solver_telemetry", &Result::linear_solver_telemetry);
    def_viewed_field(result, "fallback_trace", &Result::fallback_trace);
    result.def_readwrite("backend_telemetry", &Result::backend_telemetry);
    def_record_field(result, "loss_summary", &Result::loss_summary);
    def_record_field(result, "thermal_summary", &Result::thermal_summary);
    def_viewed_field(result, "component_electrothermal", &Result::component_electrothermal);
    // The only member that copies the state vectors: writable arrays owned by the caller.
    result.def_property_readonly("data", [](const Result& r) {
        // r is const and its vectors stay owned by the result, so the states are copied first.
        // Moving the copy into py::cast lets the Eigen caster take each vector over without a
        // second copy. For a run of 1000 steps with 10 unknowns, each access to data copies 10000
        // doubles into 1000 new arrays, so a loop should read it once into a local.
        std::vector<Eigen::VectorXd> states = r.states;
        return py::cast(std::move(states));
    });

    using Periodic = PeriodicSteadyStateResult;
    py::class_<Periodic> periodic(m, "PeriodicSteadyStateResult", "Periodic steady-state result");
    periodic.def(py::init<>())
        .def_readwrite("success", &Periodic::success)
        .def_readwrite("iterations", &Periodic::iterations)
        .def_readwrite("residual_norm", &Periodic::residual_norm)
        .def_readwrite("diagnostic", &Periodic::diagnostic);
    // The periodic result mixes def_readwrite, def_viewed_field and def_record_field, so like
    // SimulationResult it is built in separate statements on the named class object.
    def_viewed_field(periodic, "steady_state", &Periodic::steady_state);
    def_record_field(periodic, "last_cycle", &Periodic::last_cycle);
    periodic.def_readwrite("message", &Periodic::message);

    using Harmonic = HarmonicBalanceResult;
    py::class_<Harmonic> harmonic(m, "HarmonicBalanceResult", "Harmonic balance result");
    harmonic.def(py::init<>())
        .def_readwrite("success", &Harmonic::success)
        .def_readwrite("iterations", &Harmonic::iterations)
        .def_readwrite("residual_norm", &Harmonic::residual_norm)
        .def_readwrite("diagnostic", &Harmonic::diagnostic);
    // solution is the only field of HarmonicBalanceResult bound through def_viewed_field.
    // sample_times stays a def_readwrite field, so if it is a container that pybind11/stl.h
    // converts, each read returns a fresh copy.
    def_viewed_field(harmonic, "solution", &Harmonic::solution);
    harmonic.def_readwrite("sample_times", &Harmonic::sample_times).def_readwrite("message", &Harmonic::message);
}

}  // namespace tarvex::python
