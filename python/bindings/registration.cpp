/*
 * Builds the module's whole Python surface. init_v2_module sets the docstring, runs each area's
 * registration step in one fixed order, and then sets __version__. The order matters where a step
 * needs types from an earlier one. For example, the default SimulationOptions() argument of the
 * Simulator constructor is converted by pybind11 when the method is defined, so SimulationOptions
 * must already be registered.
 */
#include "bindings/registration.hpp"

namespace py = pybind11;
using namespace tarvex::python;

namespace {

constexpr const char* module_docstring = R"doc(
        TarvexCore v2 - High-Performance Circuit Simulation API

        This module provides the new v2 API with:
        - Modern C++20 features and design
        - CRTP-based device models for zero-overhead abstraction
        - Policy-based solver configuration
        - Advanced convergence aids
        - Validation and benchmarking utilities

        Example:
            import tarvex.v2 as tv

            # Create devices
            r = tv.Resistor(1000.0, "R1")
            c = tv.Capacitor(1e-6, 0.0, "C1")

            # Configure solver
            opts = tv.NewtonOptions()
            opts.max_iterations = 50

            # Use convergence aids
            dc_config = tv.DCConvergenceConfig()
            dc_config.strategy = tv.DCStrategy.Auto
    )doc";

}  // namespace

void init_v2_module(py::module_& m) {
    // The raw string keeps its leading newline and indentation; help() strips the common indent
    // when it shows the docstring.
    m.doc() = module_docstring;
    register_core_enums(m);
    register_devices(m);
    register_sources(m);
    register_control_utilities(m);
    register_circuit(m);
    register_newton_options(m);
    register_linear_solver_enums(m);
    register_linear_solver_configs(m);
    register_newton_results(m);
    register_solve_dc(m);
    register_dc_classes(m);
    register_integration_enums(m);
    register_step_option_classes(m);
    register_switching_energy_classes(m);
    register_linear_solver_telemetry(m);
    register_simulation_enums(m);
    register_run_records(m);
    register_thermal_coupling_classes(m);
    register_simulation_options(m);
    register_simulation_results(m);
    register_simulator(m);
    register_yaml_parser(m);
    register_dc_operating_point(m);
    register_transient_functions(m);
    register_validation_api(m);
    register_controller_configs(m);
    register_simd_enum(m);
    register_build_queries(m);
    register_thermal_networks(m);
    register_loss_models(m);
    // This step walks the module's namespace and sees only the types present at that moment, so it
    // runs after every class and enumeration step. A type registered after this call keeps the
    // default reduction.
    register_pickle_protocols(m);
    register_base_type_guard(m);
    m.attr("__version__") = "2.0.0";
}
