// Controller configuration records and the build and backend queries.

#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"
#include "drivers/build_queries.hpp"
#include "tarvex/simulation/stepping/timestep_config.hpp"
#include "tarvex/solvers/linear/backend_capabilities.hpp"
#include "tarvex/solvers/linear/linear_solver_config.hpp"
#include "tarvex/solvers/solver_status.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

// Each struct is exposed as a mutable record. def_readwrite reads and writes the C++ field on the
// bound instance, and py::init<>() gives the values the struct's own default constructor sets.
// Python therefore changes fields after construction rather than passing them to the constructor.
void register_controller_configs(py::module_& m) {
    py::class_<BDFOrderConfig>(m, "BDFOrderConfig", "BDF order controller configuration")
        .def(py::init<>())
        .def_readwrite("min_order", &BDFOrderConfig::min_order)
        .def_readwrite("max_order", &BDFOrderConfig::max_order)
        .def_readwrite("initial_order", &BDFOrderConfig::initial_order)
        .def_readwrite("order_increase_threshold", &BDFOrderConfig::order_increase_threshold)
        .def_readwrite("order_decrease_threshold", &BDFOrderConfig::order_decrease_threshold)
        .def_readwrite("steps_before_increase", &BDFOrderConfig::steps_before_increase)
        .def_readwrite("enable_auto_order", &BDFOrderConfig::enable_auto_order);

    // The three static factories return TimestepConfig values made in C++ as new Python objects.
    // Their fields stay writable, so a preset can be taken and then tuned, for example
    // TimestepConfig.conservative() followed by setting dt_max.
    py::class_<TimestepConfig>(m, "TimestepConfig", "Adaptive timestep controller configuration")
        .def(py::init<>())
        .def_readwrite("dt_min", &TimestepConfig::dt_min)
        .def_readwrite("dt_max", &TimestepConfig::dt_max)
        .def_readwrite("dt_initial", &TimestepConfig::dt_initial)
        .def_readwrite("safety_factor", &TimestepConfig::safety_factor)
        .def_readwrite("error_tolerance", &TimestepConfig::error_tolerance)
        .def_readwrite("growth_factor", &TimestepConfig::growth_factor)
        .def_readwrite("shrink_factor", &TimestepConfig::shrink_factor)
        .def_readwrite("max_rejections", &TimestepConfig::max_rejections)
        .def_readwrite("k_p", &TimestepConfig::k_p)
        .def_readwrite("k_i", &TimestepConfig::k_i)
        .def_static("defaults", &TimestepConfig::defaults)
        .def_static("conservative", &TimestepConfig::conservative)
        .def_static("aggressive", &TimestepConfig::aggressive);

    py::class_<LinearSolverConfig>(m, "LinearSolverConfig", "Linear solver configuration")
        .def(py::init<>())
        .def_readwrite("pivot_tolerance", &LinearSolverConfig::pivot_tolerance)
        .def_readwrite("reuse_symbolic", &LinearSolverConfig::reuse_symbolic)
        .def_readwrite("detect_pattern_change", &LinearSolverConfig::detect_pattern_change)
        .def_readwrite("deterministic_pivoting", &LinearSolverConfig::deterministic_pivoting);
}

void register_build_queries(py::module_& m) {
    // Wrapped in lambdas, so each Python call runs the query again at call time; the binding keeps
    // no cached result.
    m.def("detect_simd_level", [] { return detect_simd_level(); }, "Detect CPU SIMD capability level");
    m.def("simd_vector_width", [] { return simd_vector_width(); }, "Get SIMD vector width for current CPU level");
    m.def(
        "backend_capabilities",
        [] {
            // The struct is flattened into a plain dict with one entry per backend, keyed by name,
            // so Python callers need no bound BackendCapabilities type. A backend reaches Python
            // only when it is added to this dict.
            const BackendCapabilities capabilities = backend_capabilities();
            py::dict result;
            result["klu"] = capabilities.klu;
            result["hypre_amg"] = capabilities.hypre_amg;
            return result;
        },
        "Return compiled backend capabilities (KLU/HYPRE).");
    // Bound by function pointer with a keyword name, so Python may call it as
    // solver_status_to_string(status=...).
    m.def("solver_status_to_string", &solver_status_to_string, py::arg("status"), "Convert SolverStatus to string");
}

}  // namespace tarvex::python
