// Newton options, tolerances, results and histories, and the linear-solver stack's configuration.

#include <cstddef>
#include <optional>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/registration.hpp"
#include "tarvex/solvers/linear/linear_solver_config.hpp"
#include "tarvex/solvers/newton/newton_options.hpp"
#include "tarvex/solvers/newton/newton_result.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

namespace {

// Positional item access with an unsigned index: a negative index does not convert
// (TypeError) and one past the end raises IndexError with an empty message, which also
// ends a for loop over the object.
template <typename Record, typename Container>
Record item_at(const Container& container, std::size_t index) {
    // index is std::size_t, so Python can pass only non-negative integers: h[-1] raises TypeError
    // instead of wrapping around, and last() is the way to reach the final record. Example: with 3
    // records, index 3 fails this check.
    if (index >= container.size()) {
        // An IndexError here is also what ends a for loop over the object, since these classes
        // bind __getitem__ and __len__ but no __iter__.
        throw py::index_error();
    }
    // The record is returned by value as Record, so the Python object is a copy and does not
    // follow later changes to the container.
    return container.at(index);
}

}  // namespace

// The nested ConvergenceChecker::Tolerances is registered first, before the options that carry a
// tolerances field.
void register_newton_options(py::module_& m) {
    using Tolerances = ConvergenceChecker::Tolerances;
    // The nested type appears in the module as a top-level Tolerances. Both the empty constructor
    // and the static defaults() are available for building one.
    py::class_<Tolerances>(m, "Tolerances", "Convergence tolerance configuration")
        .def(py::init<>())
        .def_static("defaults", &Tolerances::defaults)
        .def_readwrite("voltage_abstol", &Tolerances::voltage_abstol)
        .def_readwrite("voltage_reltol", &Tolerances::voltage_reltol)
        .def_readwrite("current_abstol", &Tolerances::current_abstol)
        .def_readwrite("current_reltol", &Tolerances::current_reltol)
        .def_readwrite("residual_tol", &Tolerances::residual_tol);

    // Every field is plain read-write data. Nothing here checks ranges or combinations such as
    // trust_min against trust_max, so values reach the options exactly as written. def_readwrite
    // returns a field of bound class type as a reference into this object, so nested edits stick.
    py::class_<NewtonOptions>(m, "NewtonOptions", "Newton solver options")
        .def(py::init<>())
        .def_readwrite("max_iterations", &NewtonOptions::max_iterations)
        .def_readwrite("initial_damping", &NewtonOptions::initial_damping)
        .def_readwrite("min_damping", &NewtonOptions::min_damping)
        .def_readwrite("auto_damping", &NewtonOptions::auto_damping)
        .def_readwrite("track_history", &NewtonOptions::track_history)
        .def_readwrite("check_per_variable", &NewtonOptions::check_per_variable)
        .def_readwrite("num_nodes", &NewtonOptions::num_nodes)
        .def_readwrite("num_branches", &NewtonOptions::num_branches)
        .def_readwrite("tolerances", &NewtonOptions::tolerances)
        .def_readwrite("enable_anderson", &NewtonOptions::enable_anderson)
        .def_readwrite("anderson_depth", &NewtonOptions::anderson_depth)
        .def_readwrite("anderson_beta", &NewtonOptions::anderson_beta)
        .def_readwrite("enable_broyden", &NewtonOptions::enable_broyden)
        .def_readwrite("broyden_max_size", &NewtonOptions::broyden_max_size)
        .def_readwrite("enable_newton_krylov", &NewtonOptions::enable_newton_krylov)
        .def_readwrite("enable_trust_region", &NewtonOptions::enable_trust_region)
        .def_readwrite("trust_radius", &NewtonOptions::trust_radius)
        .def_readwrite("trust_shrink", &NewtonOptions::trust_shrink)
        .def_readwrite("trust_expand", &NewtonOptions::trust_expand)
        .def_readwrite("trust_min", &NewtonOptions::trust_min)
        .def_readwrite("trust_max", &NewtonOptions::trust_max)
        .def_readwrite("reuse_jacobian_pattern", &NewtonOptions::reuse_jacobian_pattern)
        .def_readwrite("max_voltage_step", &NewtonOptions::max_voltage_step,
                       "Max voltage change per iteration [V] (default: 5.0)")
        .def_readwrite("max_current_step", &NewtonOptions::max_current_step,
                       "Max current change per iteration [A] (default: 10.0)")
        .def_readwrite("enable_limiting", &NewtonOptions::enable_limiting,
                       "Enable voltage/current step limiting (default: False)");
}

void register_linear_solver_configs(py::module_& m) {
    // Like Tolerances, it can be built either with the empty constructor or through the static
    // defaults().
    py::class_<IterativeSolverConfig>(m, "IterativeSolverConfig", "Iterative solver configuration")
        .def(py::init<>())
        .def_static("defaults", &IterativeSolverConfig::defaults)
        .def_readwrite("max_iterations", &IterativeSolverConfig::max_iterations)
        .def_readwrite("tolerance", &IterativeSolverConfig::tolerance)
        .def_readwrite("restart", &IterativeSolverConfig::restart)
        .def_readwrite("preconditioner", &IterativeSolverConfig::preconditioner)
        .def_readwrite("enable_scaling", &IterativeSolverConfig::enable_scaling)
        .def_readwrite("scaling_floor", &IterativeSolverConfig::scaling_floor)
        .def_readwrite("ilut_drop_tolerance", &IterativeSolverConfig::ilut_drop_tolerance)
        .def_readwrite("ilut_fill_factor", &IterativeSolverConfig::ilut_fill_factor);

    // A nested configuration of bound class type, read through def_readwrite, is a reference into
    // this stack, so editing its attributes changes the stack itself. Assigning the field instead
    // copies a whole new configuration in.
    py::class_<LinearSolverStackConfig>(m, "LinearSolverStackConfig", "Runtime linear solver stack configuration")
        .def(py::init<>())
        .def_static("defaults", &LinearSolverStackConfig::defaults)
        .def_readwrite("order", &LinearSolverStackConfig::order)
        .def_readwrite("fallback_order", &LinearSolverStackConfig::fallback_order)
        .def_readwrite("direct_config", &LinearSolverStackConfig::direct_config)
        .def_readwrite("iterative_config", &LinearSolverStackConfig::iterative_config)
        .def_readwrite("allow_fallback", &LinearSolverStackConfig::allow_fallback)
        .def_readwrite("auto_select", &LinearSolverStackConfig::auto_select)
        .def_readwrite("size_threshold", &LinearSolverStackConfig::size_threshold)
        .def_readwrite("nnz_threshold", &LinearSolverStackConfig::nnz_threshold)
        .def_readwrite("diag_min_threshold", &LinearSolverStackConfig::diag_min_threshold);
}

// Result records expose only read-only fields: Python can construct an empty one but cannot fill
// it, so a Python-built instance keeps its default values.
void register_newton_results(py::module_& m) {
    py::class_<IterationRecord>(m, "IterationRecord", "Single Newton iteration record")
        .def(py::init<>())
        .def_readonly("iteration", &IterationRecord::iteration)
        .def_readonly("residual_norm", &IterationRecord::residual_norm)
        .def_readonly("max_voltage_error", &IterationRecord::max_voltage_error)
        .def_readonly("max_current_error", &IterationRecord::max_current_error)
        .def_readonly("step_norm", &IterationRecord::step_norm)
        .def_readonly("damping", &IterationRecord::damping)
        .def_readonly("converged", &IterationRecord::converged);

    // size() and __len__ share one function. last is wrapped in a lambda whose auto return type
    // yields a copy, not a reference into the history. The window and threshold defaults of
    // is_stalling and is_diverging are supplied by these bindings.
    py::class_<ConvergenceHistory>(m, "ConvergenceHistory", "Complete convergence history")
        .def(py::init<>())
        .def("size", &ConvergenceHistory::size)
        .def("empty", &ConvergenceHistory::empty)
        .def("__len__", &ConvergenceHistory::size)
        .def("__getitem__", &item_at<IterationRecord, ConvergenceHistory>, py::arg("index"))
        .def("last", [](const ConvergenceHistory& history) { return history.last(); })
        .def("final_status", &ConvergenceHistory::final_status)
        .def("is_stalling", &ConvergenceHistory::is_stalling, py::arg("window") = 5, py::arg("threshold") = 0.9)
        .def("is_diverging", &ConvergenceHistory::is_diverging, py::arg("window") = 3)
        .def("convergence_rate", &ConvergenceHistory::convergence_rate);

    py::class_<VariableConvergence>(m, "VariableConvergence", "Per-variable convergence status")
        .def(py::init<>())
        .def_readonly("index", &VariableConvergence::index)
        .def_readonly("value", &VariableConvergence::value)
        .def_readonly("delta", &VariableConvergence::delta)
        .def_readonly("tolerance", &VariableConvergence::tolerance)
        .def_readonly("normalized_error", &VariableConvergence::normalized_error)
        .def_readonly("converged", &VariableConvergence::converged)
        .def_readonly("is_voltage", &VariableConvergence::is_voltage);

    // Follows the same list-like protocol as ConvergenceHistory: len(), positional access
    // returning copies, and no negative indices.
    py::class_<PerVariableConvergence>(m, "PerVariableConvergence", "Per-variable convergence tracker")
        .def(py::init<>())
        .def("size", &PerVariableConvergence::size)
        .def("empty", &PerVariableConvergence::empty)
        .def("__len__", &PerVariableConvergence::size)
        .def("__getitem__", &item_at<VariableConvergence, PerVariableConvergence>, py::arg("index"))
        .def("all_converged", &PerVariableConvergence::all_converged)
        .def("worst",
             [](const PerVariableConvergence& table) -> std::optional<VariableConvergence> {
                 // worst() returns a pointer that may be null; the check below turns that case
                 // into None.
                 const VariableConvergence* worst = table.worst();
                 // The record is copied into the optional, so Python receives an independent
                 // VariableConvergence or None, never a pointer into the table.
                 return worst != nullptr ? std::optional<VariableConvergence>(*worst) : std::nullopt;
             })
        .def("max_error", &PerVariableConvergence::max_error)
        .def("non_converged_count", &PerVariableConvergence::non_converged_count);

    // success is a method, not a field. history and variable_convergence come back from
    // def_readonly as read-only references tied to this result, and they stay valid as long as the
    // result object lives.
    py::class_<NewtonResult>(m, "NewtonResult", "Newton solver result")
        .def(py::init<>())
        .def("success", &NewtonResult::success)
        .def_readonly("solution", &NewtonResult::solution)
        .def_readonly("status", &NewtonResult::status)
        .def_readonly("iterations", &NewtonResult::iterations)
        .def_readonly("final_residual", &NewtonResult::final_residual)
        .def_readonly("final_weighted_error", &NewtonResult::final_weighted_error)
        .def_readonly("history", &NewtonResult::history)
        .def_readonly("variable_convergence", &NewtonResult::variable_convergence)
        .def_readonly("error_message", &NewtonResult::error_message);
}

}  // namespace tarvex::python
