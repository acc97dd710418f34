#pragma once

#include <pybind11/pybind11.h>

#include "bindings/circuit_caster.hpp"
#include "bindings/container_casters.hpp"
#include "bindings/engine_type_caster.hpp"

// Defines the whole Python surface of _tarvex on the module, in one fixed order.
void init_v2_module(pybind11::module_& m);

namespace tarvex::python {

// Registration steps, by area, in the order init_v2_module calls them.
void register_core_enums(pybind11::module_& m);
void register_devices(pybind11::module_& m);
void register_sources(pybind11::module_& m);
void register_control_utilities(pybind11::module_& m);
void register_circuit(pybind11::module_& m);
void register_newton_options(pybind11::module_& m);
void register_linear_solver_enums(pybind11::module_& m);
void register_linear_solver_configs(pybind11::module_& m);
void register_newton_results(pybind11::module_& m);
void register_solve_dc(pybind11::module_& m);
void register_dc_classes(pybind11::module_& m);
void register_integration_enums(pybind11::module_& m);
void register_step_option_classes(pybind11::module_& m);
void register_switching_energy_classes(pybind11::module_& m);
void register_linear_solver_telemetry(pybind11::module_& m);
void register_simulation_enums(pybind11::module_& m);
void register_run_records(pybind11::module_& m);
void register_thermal_coupling_classes(pybind11::module_& m);
void register_simulation_options(pybind11::module_& m);
void register_simulation_results(pybind11::module_& m);
void register_simulator(pybind11::module_& m);
void register_yaml_parser(pybind11::module_& m);
void register_dc_operating_point(pybind11::module_& m);
void register_transient_functions(pybind11::module_& m);
void register_validation_api(pybind11::module_& m);
void register_controller_configs(pybind11::module_& m);
void register_simd_enum(pybind11::module_& m);
void register_build_queries(pybind11::module_& m);
void register_thermal_networks(pybind11::module_& m);
void register_loss_models(pybind11::module_& m);
// Last: it reaches every class and enumeration registered before it.
void register_pickle_protocols(pybind11::module_& m);
// Calling the registered classes' common base raises TypeError instead of aborting.
void register_base_type_guard(pybind11::module_& m);

}  // namespace tarvex::python
