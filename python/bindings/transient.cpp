// The transient result class and the module-level transient functions.

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/registration.hpp"
#include "bindings/state_vector.hpp"
#include "drivers/interrupt_control.hpp"
#include "drivers/transient_plain.hpp"
#include "drivers/transient_shared.hpp"
#include "drivers/transient_streaming.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

namespace {

// Docstring of the run_transient overload that takes x0. The Returns line describes the four-item
// tuple whose items the TransientResult properties read by index.
constexpr const char* run_transient_doc =
    "\n    Run transient simulation (simplified API).\n\n    Args:\n        circuit: Circuit object with devices\n"
    "        t_start: Start time (s)\n        t_stop: Stop time (s)\n        dt: Timestep (s)\n"
    "        x0: Initial state vector (e.g., from DC operating point)\n        newton_options: Newton solver options\n"
    "        linear_solver: Linear solver stack configuration\n\n    Returns:\n"
    "        Tuple of (times, states, success, message)\n    ";

// Docstring of the streaming overload with x0. The GIL and callback behaviour it describes belongs
// to run_transient_streaming_impl; this file only forwards the callbacks and emit_interval.
constexpr const char* run_transient_streaming_doc =
    "\n    Run transient simulation with streaming callbacks for real-time GUI updates.\n\n"
    "    This function calls Python callbacks during simulation for progress updates\n"
    "    and real-time waveform display. The GIL is released during computation and\n"
    "    only acquired for callback invocations.\n\n    Args:\n        circuit: Circuit object with devices\n"
    "        t_start: Start time (s)\n        t_stop: Stop time (s)\n        dt: Timestep (s)\n"
    "        x0: Initial state vector (e.g., from DC operating point)\n        newton_options: Newton solver options\n"
    "        linear_solver: Linear solver stack configuration\n"
    "        data_callback: Called with (time, state_dict) for waveform updates\n"
    "        progress_callback: Called with (percent, message) for progress bar\n"
    "        cancel_check: Called to check if simulation should be cancelled\n"
    "        emit_interval: Number of steps between callback emissions (default: 100)\n\n    Returns:\n"
    "        Tuple of (times, states, success, message)\n    ";

// Docstring of the shared-buffer overload with linear_solver. Python polling code relies on the
// status_buffer layout it documents (index, status code, error code). That layout must stay in
// step with what run_transient_shared_impl writes, because this file passes the arrays through
// untouched. In the Usage sizing, t_start 0, t_stop 1 and dt 0.25 give int(4) + 100 = 104 rows.
constexpr const char* run_transient_shared_doc =
    "\n    Run transient simulation with shared memory buffers for zero-copy real-time display.\n\n"
    "    This function writes simulation data directly to pre-allocated numpy arrays,\n"
    "    allowing Python to poll the data at any time without GIL contention.\n"
    "    This is the fastest method for real-time waveform display.\n\n    Args:\n"
    "        circuit: Circuit object with devices\n        t_start: Start time (s)\n        t_stop: Stop time (s)\n"
    "        dt: Timestep (s)\n        x0: Initial state vector\n        newton_options: Newton solver options\n"
    "        linear_solver: Linear solver stack configuration\n"
    "        time_buffer: Pre-allocated 1D numpy array for time values\n"
    "        states_buffer: Pre-allocated 2D numpy array (steps x nodes) for state values\n"
    "        status_buffer: 1D numpy array with 3 elements:\n"
    "                      [0] = current_index (steps completed)\n"
    "                      [1] = status (0=running, 1=completed, 2=error, 3=cancelled)\n"
    "                      [2] = error_code\n"
    "        cancel_check: Optional callback to check for cancellation\n"
    "        cancel_check_interval: Steps between cancellation checks (default: 1000)\n\n    Returns:\n"
    "        Tuple of (success, message)\n\n    Usage:\n        # Pre-allocate buffers\n"
    "        max_steps = int((t_stop - t_start) / dt) + 100\n"
    "        time_buf = np.zeros(max_steps, dtype=np.float64)\n"
    "        states_buf = np.zeros((max_steps, num_nodes), dtype=np.float64)\n"
    "        status_buf = np.zeros(3, dtype=np.int64)\n\n        # Run in thread\n"
    "        thread = Thread(target=run_transient_shared, args=(...))\n        thread.start()\n\n"
    "        # Poll from main thread\n        while status_buf[1] == 0:  # while running\n"
    "            current_idx = status_buf[0]\n            time_data = time_buf[:current_idx]\n"
    "            states_data = states_buf[:current_idx]\n            update_display(time_data, states_data)\n"
    "            time.sleep(0.016)  # 60 FPS\n    ";

// No constructor is bound, so Python cannot create a TransientResult itself. Each lambda returns
// std::get<N> by value, so every read of time or states yields a new copy of that item, not a view
// into the result.
void register_transient_result(py::module_& m) {
    // The functions return plain tuples; the properties read the items of one.
    py::class_<TransientTuple>(m, "TransientResult", "Transient simulation result")
        .def_property_readonly("time", [](const TransientTuple& result) { return std::get<0>(result); })
        .def_property_readonly("states", [](const TransientTuple& result) { return std::get<1>(result); })
        .def_property_readonly("success", [](const TransientTuple& result) { return std::get<2>(result); })
        .def_property_readonly("message", [](const TransientTuple& result) { return std::get<3>(result); });
}

// Both overloads share one Python name, and pybind11 tries them in registration order. A call with
// a convertible x0 goes to the first. A call with no x0, or with newton_options as the fifth
// positional argument, fails the first and falls through to the second.
void register_run_transient(py::module_& m) {
    // circuit is a non-const reference, so the run uses the C++ object held by the Python Circuit.
    // The other arguments are only read.
    m.def(
        "run_transient",
        [](Circuit& circuit, double t_start, double t_stop, double dt, const StateVector& x0,
           const NewtonOptions& newton_options, const LinearSolverStackConfig& linear_solver) {
            // The inner lambda captures every argument by reference, so run_interruptible must
            // call it before returning. The lambda hands the InterruptControl pointer it receives
            // to the driver unchanged.
            return run_interruptible(circuit, [&](InterruptControl* control) {
                // Only the values member of the StateVector reaches the driver, not the wrapper.
                return run_transient_simple(circuit, t_start, t_stop, dt, x0.values, newton_options, linear_solver,
                                            control);
            });
        },
        py::arg("circuit"), py::arg("t_start"), py::arg("t_stop"), py::arg("dt"), py::arg("x0"),
        py::arg("newton_options") = NewtonOptions(), py::arg("linear_solver") = LinearSolverStackConfig(),
        run_transient_doc);
    // Without x0, the starting state is left to run_transient_simple_auto_initial. Its docstring
    // says the simulator computes this state from the DC operating point. Otherwise this is the
    // same wrapper as the first overload.
    m.def(
        "run_transient",
        [](Circuit& circuit, double t_start, double t_stop, double dt, const NewtonOptions& newton_options,
           const LinearSolverStackConfig& linear_solver) {
            return run_interruptible(circuit, [&](InterruptControl* control) {
                return run_transient_simple_auto_initial(circuit, t_start, t_stop, dt, newton_options, linear_solver,
                                                         control);
            });
        },
        py::arg("circuit"), py::arg("t_start"), py::arg("t_stop"), py::arg("dt"),
        py::arg("newton_options") = NewtonOptions(), py::arg("linear_solver") = LinearSolverStackConfig(),
        "Run transient simulation from the DC operating point the simulator computes");
}

// The drivers release the interpreter lock themselves, after they have taken what they keep
// of their arguments: the arguments are dropped only once the lock is back.
void register_run_transient_streaming(py::module_& m) {
    // The streaming overloads call run_transient_streaming_impl directly, not through
    // run_interruptible, and pass the Python callables as py::object. Each callback defaults to
    // None, so a caller may give any subset of them; what None does is left to the driver.
    m.def(
        "run_transient_streaming",
        [](Circuit& circuit, double t_start, double t_stop, double dt, const StateVector& x0,
           const NewtonOptions& newton_options, const LinearSolverStackConfig& linear_solver,
           const py::object& data_callback, const py::object& progress_callback, const py::object& cancel_check,
           int emit_interval) {
            // x0.values is forwarded, and the callables are passed on as they are, None included.
            return run_transient_streaming_impl(circuit, t_start, t_stop, dt, x0.values, newton_options, linear_solver,
                                                data_callback, progress_callback, cancel_check, emit_interval);
        },
        py::arg("circuit"), py::arg("t_start"), py::arg("t_stop"), py::arg("dt"), py::arg("x0"),
        py::arg("newton_options") = NewtonOptions(), py::arg("linear_solver") = LinearSolverStackConfig(),
        py::arg("data_callback") = py::none(), py::arg("progress_callback") = py::none(),
        py::arg("cancel_check") = py::none(), py::arg("emit_interval") = 100, run_transient_streaming_doc);
    // Without x0, the streaming run starts from an all-zero state, whereas the second
    // run_transient overload uses the operating point. The same circuit therefore starts
    // differently depending on which function a script calls.
    m.def(
        "run_transient_streaming",
        [](Circuit& circuit, double t_start, double t_stop, double dt, const NewtonOptions& newton_options,
           const LinearSolverStackConfig& linear_solver, const py::object& data_callback,
           const py::object& progress_callback, const py::object& cancel_check, int emit_interval) {
            // The zero vector is sized by circuit.system_size() at call time, so a circuit
            // reporting 5 unknowns starts from five zeros.
            return run_transient_streaming_impl(circuit, t_start, t_stop, dt,
                                                Eigen::VectorXd::Zero(circuit.system_size()), newton_options,
                                                linear_solver, data_callback, progress_callback, cancel_check,
                                                emit_interval);
        },
        py::arg("circuit"), py::arg("t_start"), py::arg("t_stop"), py::arg("dt"),
        py::arg("newton_options") = NewtonOptions(), py::arg("linear_solver") = LinearSolverStackConfig(),
        py::arg("data_callback") = py::none(), py::arg("progress_callback") = py::none(),
        py::arg("cancel_check") = py::none(), py::arg("emit_interval") = 100,
        "Run streaming transient with zero initial state");
}

// The buffers arrive as py::array references, so the driver receives the caller's own numpy
// objects; nothing is copied here. dtype and shape are not checked in this file.
void register_run_transient_shared(py::module_& m) {
    m.def(
        "run_transient_shared",
        [](Circuit& circuit, double t_start, double t_stop, double dt, const StateVector& x0,
           const NewtonOptions& newton_options, const LinearSolverStackConfig& linear_solver,
           const py::array& time_buffer, const py::array& states_buffer, const py::array& status_buffer,
           const py::object& cancel_check, int cancel_check_interval) {
            return run_transient_shared_impl(circuit, t_start, t_stop, dt, x0.values, newton_options, linear_solver,
                                             time_buffer, states_buffer, status_buffer, cancel_check,
                                             cancel_check_interval);
        },
        py::arg("circuit"), py::arg("t_start"), py::arg("t_stop"), py::arg("dt"), py::arg("x0"),
        py::arg("newton_options") = NewtonOptions(), py::arg("linear_solver") = LinearSolverStackConfig(),
        py::arg("time_buffer"), py::arg("states_buffer"), py::arg("status_buffer"),
        py::arg("cancel_check") = py::none(), py::arg("cancel_check_interval") = 1000, run_transient_shared_doc);
    // This overload drops linear_solver. Keyword calls also match the first overload, whose
    // linear_solver has a default, so this one is reached mainly when time_buffer is passed
    // positionally right after newton_options. In that case the first overload fails to convert
    // the array to a LinearSolverStackConfig.
    m.def(
        "run_transient_shared",
        [](Circuit& circuit, double t_start, double t_stop, double dt, const StateVector& x0,
           const NewtonOptions& newton_options, const py::array& time_buffer, const py::array& states_buffer,
           const py::array& status_buffer, const py::object& cancel_check, int cancel_check_interval) {
            // LinearSolverStackConfig() is the same default the first overload declares, so both
            // overloads use identical solver settings when none is given.
            return run_transient_shared_impl(circuit, t_start, t_stop, dt, x0.values, newton_options,
                                             LinearSolverStackConfig(), time_buffer, states_buffer, status_buffer,
                                             cancel_check, cancel_check_interval);
        },
        py::arg("circuit"), py::arg("t_start"), py::arg("t_stop"), py::arg("dt"), py::arg("x0"),
        py::arg("newton_options") = NewtonOptions(), py::arg("time_buffer"), py::arg("states_buffer"),
        py::arg("status_buffer"), py::arg("cancel_check") = py::none(), py::arg("cancel_check_interval") = 1000,
        "Run transient shared with default linear solver");
}

}  // namespace

// Registers TransientResult first and then the three function families. Within each family, the
// registration order fixes which overload pybind11 tries first.
void register_transient_functions(py::module_& m) {
    register_transient_result(m);
    register_run_transient(m);
    register_run_transient_streaming(m);
    register_run_transient_shared(m);
}

}  // namespace tarvex::python
