// The one-solve DC function, the DC convergence classes and the strategy-chain DC function.

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"
#include "bindings/state_vector.hpp"
#include "drivers/dc_functions.hpp"
#include "drivers/interrupt_control.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

// The DC functions stop at Ctrl-C, however long their solves would take, and raise
// KeyboardInterrupt.
void register_solve_dc(py::module_& m) {
    // This overload runs Newton from the caller's guess, handing the solver the vector held in
    // x0.values. The default NewtonOptions() is converted to a Python object when this def runs,
    // so NewtonOptions must already be registered by then or registration fails.
    m.def(
        "solve_dc",
        [](Circuit& circuit, const StateVector& x0, const NewtonOptions& options) {
            // run_interruptible receives the circuit and a callable. The callable ignores the
            // InterruptControl pointer it is given and returns the solve's result.
            return run_interruptible(circuit,
                                     [&](InterruptControl*) { return solve_dc_from_guess(circuit, x0.values, options); });
        },
        py::arg("circuit"), py::arg("x0"), py::arg("options") = NewtonOptions(),
          "\n    Solve circuit DC operating point using Newton-Raphson.\n\n    Args:\n"
          "        circuit: Circuit object with devices\n"
          "        x0: Initial guess vector (size = num_nodes + num_branches)\n"
          "        options: Newton solver options\n\n    Returns:\n"
          "        NewtonResult with solution and convergence info\n    ");
    // Same Python name as the overload above. pybind11 tries overloads in the order they were
    // bound, so solve_dc(circuit, x0) resolves to the first one and solve_dc(circuit) to this one,
    // which has no x0.
    m.def(
        "solve_dc",
        [](Circuit& circuit, const NewtonOptions& options) {
            // No starting vector is passed: solve_dc_from_zero gets only the circuit and the
            // options, under the same interrupt wrapping.
            return run_interruptible(circuit, [&](InterruptControl*) { return solve_dc_from_zero(circuit, options); });
        },
        py::arg("circuit"), py::arg("options") = NewtonOptions(),
          "\n    Solve circuit DC operating point using Newton-Raphson with zero initial guess.\n\n    Args:\n"
          "        circuit: Circuit object with devices\n"
          "        options: Newton solver options\n\n    Returns:\n"
          "        NewtonResult with solution and convergence info\n    ");
}

// Binds the records that dc_operating_point reads and the result it returns. None of them takes
// constructor arguments: each is built empty from Python and then set field by field.
void register_dc_classes(py::module_& m) {
    // required_steps is the only method bound in this function; every other record here exposes
    // fields only.
    py::class_<GminConfig>(m, "GminConfig", "Gmin stepping configuration")
        .def(py::init<>())
        .def("required_steps", &GminConfig::required_steps)
        .def_readwrite("initial_gmin", &GminConfig::initial_gmin)
        .def_readwrite("final_gmin", &GminConfig::final_gmin)
        .def_readwrite("reduction_factor", &GminConfig::reduction_factor)
        .def_readwrite("max_steps", &GminConfig::max_steps)
        .def_readwrite("enable_logging", &GminConfig::enable_logging);

    // def_readwrite assigns straight into the field. No check runs here when Python sets, say,
    // min_step above max_step or a negative max_failures.
    py::class_<SourceSteppingConfig>(m, "SourceSteppingConfig", "Source stepping configuration")
        .def(py::init<>())
        .def_readwrite("initial_scale", &SourceSteppingConfig::initial_scale)
        .def_readwrite("final_scale", &SourceSteppingConfig::final_scale)
        .def_readwrite("initial_step", &SourceSteppingConfig::initial_step)
        .def_readwrite("min_step", &SourceSteppingConfig::min_step)
        .def_readwrite("max_step", &SourceSteppingConfig::max_step)
        .def_readwrite("max_steps", &SourceSteppingConfig::max_steps)
        .def_readwrite("max_failures", &SourceSteppingConfig::max_failures)
        .def_readwrite("enable_logging", &SourceSteppingConfig::enable_logging);

    py::class_<PseudoTransientConfig>(m, "PseudoTransientConfig", "Pseudo-transient continuation configuration")
        .def(py::init<>())
        .def_readwrite("initial_dt", &PseudoTransientConfig::initial_dt)
        .def_readwrite("max_dt", &PseudoTransientConfig::max_dt)
        .def_readwrite("min_dt", &PseudoTransientConfig::min_dt)
        .def_readwrite("dt_increase", &PseudoTransientConfig::dt_increase)
        .def_readwrite("dt_decrease", &PseudoTransientConfig::dt_decrease)
        .def_readwrite("convergence_threshold", &PseudoTransientConfig::convergence_threshold)
        .def_readwrite("max_iterations", &PseudoTransientConfig::max_iterations)
        .def_readwrite("enable_logging", &PseudoTransientConfig::enable_logging);

    py::class_<InitializationConfig>(m, "InitializationConfig", "Robust initialization configuration")
        .def(py::init<>())
        .def_readwrite("default_voltage", &InitializationConfig::default_voltage)
        .def_readwrite("supply_voltage", &InitializationConfig::supply_voltage)
        .def_readwrite("diode_forward", &InitializationConfig::diode_forward)
        .def_readwrite("mosfet_threshold", &InitializationConfig::mosfet_threshold)
        .def_readwrite("use_zero_init", &InitializationConfig::use_zero_init)
        .def_readwrite("use_warm_start", &InitializationConfig::use_warm_start)
        .def_readwrite("max_random_restarts", &InitializationConfig::max_random_restarts)
        .def_readwrite("random_seed", &InitializationConfig::random_seed)
        .def_readwrite("random_voltage_range", &InitializationConfig::random_voltage_range);

    // Reading gmin_config, source_config, pseudo_config or init_config returns a view into this
    // record, since the def_readwrite getter uses reference_internal. So
    // config.gmin_config.max_steps = 50 changes the config itself.
    py::class_<DCConvergenceConfig>(m, "DCConvergenceConfig", "DC solver configuration with convergence aids")
        .def(py::init<>())
        .def_readwrite("strategy", &DCConvergenceConfig::strategy)
        .def_readwrite("gmin_config", &DCConvergenceConfig::gmin_config)
        .def_readwrite("source_config", &DCConvergenceConfig::source_config)
        .def_readwrite("pseudo_config", &DCConvergenceConfig::pseudo_config)
        .def_readwrite("init_config", &DCConvergenceConfig::init_config)
        .def_readwrite("enable_random_restart", &DCConvergenceConfig::enable_random_restart)
        .def_readwrite("max_strategy_attempts", &DCConvergenceConfig::max_strategy_attempts);

    // Every field is read-only from Python, though DCAnalysisResult() can still build an empty
    // one.
    py::class_<DCAnalysisResult>(m, "DCAnalysisResult", "DC analysis result")
        .def(py::init<>())
        .def_readonly("newton_result", &DCAnalysisResult::newton_result)
        .def_readonly("strategy_used", &DCAnalysisResult::strategy_used)
        .def_readonly("random_restarts", &DCAnalysisResult::random_restarts)
        .def_readonly("total_newton_iterations", &DCAnalysisResult::total_newton_iterations)
        .def_readonly("success", &DCAnalysisResult::success)
        .def_readonly("message", &DCAnalysisResult::message);
}

// Must run after register_dc_classes. The default DCConvergenceConfig() is converted to a Python
// object when this def runs, which fails unless that class is already registered.
void register_dc_operating_point(py::module_& m) {
    // With config omitted, the solver receives a default-constructed DCConvergenceConfig.
    m.def(
        "dc_operating_point",
        [](Circuit& circuit, const DCConvergenceConfig& config) {
            // The whole strategy chain runs inside a single run_interruptible call, not one call
            // per attempt.
            return run_interruptible(circuit,
                                     [&](InterruptControl*) { return dc_operating_point_with_config(circuit, config); });
        },
        py::arg("circuit"), py::arg("config") = DCConvergenceConfig(),
          "\n    Compute DC operating point with automatic convergence aids.\n\n"
          "    This function tries multiple strategies to find the DC solution:\n"
          "    - Direct Newton solve\n    - Gmin stepping\n    - Pseudo-transient continuation\n"
          "    - Random restarts\n\n    Args:\n        circuit: Circuit object with devices\n"
          "        config: DC convergence configuration (strategy, tolerances, etc.)\n\n"
          "    Returns:\n        DCAnalysisResult with solution and convergence info\n    ");
}

}  // namespace tarvex::python
