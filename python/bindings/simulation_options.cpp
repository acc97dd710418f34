// The complete option record of a run.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/field_views.hpp"
#include "bindings/registration.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

// Reading a class-typed field such as newton_options returns a reference into the options. So
// opts.newton_options.max_iterations = 50 changes the options, whereas assigning a whole
// NewtonOptions copies it in.
void register_simulation_options(py::module_& m) {
    using Options = SimulationOptions;
    // The class object is kept named because def_viewed_field is a free function that takes it.
    // That breaks the method chain into several statements.
    py::class_<Options> options(m, "SimulationOptions", "Full transient simulation options");
    // adaptive_timestep and step_mode are the only properties here that are written through member
    // setters instead of a direct store. Whatever set_adaptive_timestep and set_step_mode do
    // besides storing the value also happens on assignment from Python.
    options.def(py::init<>())
        .def_readwrite("tstart", &Options::tstart)
        .def_readwrite("tstop", &Options::tstop)
        .def_readwrite("dt", &Options::dt)
        .def_readwrite("dt_min", &Options::dt_min)
        .def_readwrite("dt_max", &Options::dt_max)
        .def_readwrite("newton_options", &Options::newton_options)
        .def_readwrite("dc_config", &Options::dc_config)
        .def_readwrite("linear_solver", &Options::linear_solver)
        .def_property(
            "adaptive_timestep", [](const Options& o) { return o.adaptive_timestep; },
            [](Options& o, bool adaptive) { o.set_adaptive_timestep(adaptive); })
        .def_property(
            "step_mode", [](const Options& o) { return o.step_mode; },
            [](Options& o, TransientStepMode mode) { o.set_step_mode(mode); })
        .def_readwrite("control_mode", &Options::control_mode)
        .def_readwrite("control_sample_time", &Options::control_sample_time)
        .def_readwrite("formulation_mode", &Options::formulation_mode)
        .def_readwrite("direct_formulation_fallback", &Options::direct_formulation_fallback)
        .def_readwrite("timestep_config", &Options::timestep_config)
        .def_readwrite("lte_config", &Options::lte_config)
        .def_readwrite("integrator", &Options::integrator)
        .def_readwrite("enable_bdf_order_control", &Options::enable_bdf_order_control)
        .def_readwrite("bdf_config", &Options::bdf_config)
        .def_readwrite("stiffness_config", &Options::stiffness_config)
        .def_readwrite("enable_periodic_shooting", &Options::enable_periodic_shooting)
        .def_readwrite("periodic_options", &Options::periodic_options)
        .def_readwrite("enable_harmonic_balance", &Options::enable_harmonic_balance)
        .def_readwrite("harmonic_balance", &Options::harmonic_balance)
        .def_readwrite("enable_events", &Options::enable_events)
        .def_readwrite("enable_losses", &Options::enable_losses);
    // switching_energy, switching_energy_surfaces and thermal_devices are the three fields bound
    // with def_viewed_field; thermal, between them, stays a plain def_readwrite.
    def_viewed_field(options, "switching_energy", &Options::switching_energy);
    def_viewed_field(options, "switching_energy_surfaces", &Options::switching_energy_surfaces);
    options.def_readwrite("thermal", &Options::thermal);
    def_viewed_field(options, "thermal_devices", &Options::thermal_devices);
    // The last four stay plain fields. fallback_policy and model_regularization hold the classes
    // registered by register_run_records.
    options.def_readwrite("gmin_fallback", &Options::gmin_fallback)
        .def_readwrite("max_step_retries", &Options::max_step_retries)
        .def_readwrite("fallback_policy", &Options::fallback_policy)
        .def_readwrite("model_regularization", &Options::model_regularization);
}

}  // namespace tarvex::python
