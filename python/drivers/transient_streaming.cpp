#include "drivers/transient_streaming.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "drivers/interrupt_control.hpp"
#include "drivers/python_callbacks.hpp"
#include "tarvex/simulation/simulator/analysis_messages.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"
#include "tarvex/solvers/fixed_notation.hpp"

namespace py = pybind11;

namespace tarvex::v1 {

namespace {

constexpr int default_emit_interval = 100;

// What the callbacks of one streaming run need; lives on the driver's stack for the run.
struct StreamingReports {
    const py::object& data_callback;
    const py::object& progress_callback;
    const py::object& cancel_check;
    std::vector<std::string> node_names;
    std::int64_t emit_interval;
    double start_time;
    double duration;
    RunInterrupt& interrupt;
    std::int64_t samples = 0;
    std::atomic<bool> cancel{false};

    // Lock held.
    py::dict voltages(const Eigen::VectorXd& state) const {
        py::dict values;
        for (std::size_t i = 0; i < node_names.size() && static_cast<Eigen::Index>(i) < state.size(); ++i) {
            values[py::str("V(" + node_names[i] + ")")] = state[static_cast<Eigen::Index>(i)];
        }
        return values;
    }

    void report_data(double time, const Eigen::VectorXd& state) const {
        if (!data_callback.is_none()) {
            call_python(interrupt, [&] { data_callback(time, voltages(state)); });
        }
    }

    void report_progress(double percent, const std::string& text) const {
        if (!progress_callback.is_none()) {
            call_python(interrupt, [&] { progress_callback(percent, text); });
        }
    }

    // The simulator's data callback: one call per recorded sample.
    void on_sample(double time, const Eigen::VectorXd& state) {
        ++samples;
        const bool emit = samples % emit_interval == 0;
        if (!emit && cancel_check.is_none()) {
            return;
        }
        // One lock for the sample's reports and its cancellation check.
        const py::gil_scoped_acquire gil;
        if (emit) {
            report_data(time, state);
            const double percent = duration > 0.0 ? (time - start_time) / duration * 100.0 : 0.0;
            report_progress(percent, "Simulating: t=" + fixed_notation(time * 1e6) + "us");
        }
        if (!cancel_check.is_none() && ask_python_check(cancel_check, interrupt)) {
            cancel.store(true, std::memory_order_release);
        }
    }
};

}  // namespace

TransientTuple run_transient_streaming_impl(Circuit& circuit, double t_start, double t_stop, double dt,
                                            const Eigen::VectorXd& x0, const NewtonOptions& newton_options,
                                            const LinearSolverStackConfig& linear_solver,
                                            const py::object& data_callback, const py::object& progress_callback,
                                            const py::object& cancel_check, int emit_interval) {
    // An interval below 1 stands for the default; said, since it reads as every sample.
    if (emit_interval < 1) {
        const std::string text = "emit_interval " + std::to_string(emit_interval) +
                                 " is below 1: the callbacks run every " + std::to_string(default_emit_interval) +
                                 " samples";
        if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) {
            throw py::error_already_set();
        }
    }
    RunInterrupt interrupt;
    // Held from here on, before the lock is released, so that no other thread comes
    // between, and the set-up is as much a part of the run as its steps.
    const InterruptibleHold hold(circuit, interrupt, false);
    // Copied while the lock keeps other threads from changing the records.
    const SimulationOptions options =
        make_robust_transient_options(circuit, newton_options, linear_solver, t_start, t_stop, dt);
    StreamingReports reports{data_callback, progress_callback, cancel_check, circuit.node_names(),
                             emit_interval > 0 ? emit_interval : default_emit_interval, t_start, t_stop - t_start,
                             interrupt};

    const py::gil_scoped_release release;
    Simulator simulator(circuit, options);
    InterruptControl control(interrupt, false, &reports.cancel);
    SimulationResult result = simulator.run_transient(
        x0, [&reports](double time, const Eigen::VectorXd& state) { reports.on_sample(time, state); }, {},
        &control);
    if (interrupt.interrupted()) {
        // Ctrl-C asked for no more reports, only that the call stop.
        const py::gil_scoped_acquire gil;
        interrupt.raise_if_interrupted();
    }

    bool success = result.success;
    std::string message = result.message;
    if (message.empty()) {
        message = success ? "Transient completed" : "Transient failed";
    }
    if (reports.cancel.load(std::memory_order_acquire)) {
        success = false;
        // The stop says it was a cancellation; what follows it (steps held before the stop)
        // stays.
        if (message.starts_with(stopped_by_user_message)) {
            message.replace(0, stopped_by_user_message.size(), "Cancelled by user");
        } else if (message.find("stopped") != std::string::npos) {
            message = "Cancelled by user";
        }
    }
    {
        const py::gil_scoped_acquire gil;
        if (!result.states.empty()) {
            reports.report_data(result.time.back(), result.states.back());
        }
        reports.report_progress(100.0, message);
        // A Ctrl-C during the last reports, or one Python has yet to handle, is raised too.
        interrupt.raise_if_interrupted();
    }
    return make_transient_tuple(std::move(result.time), std::move(result.states), success, std::move(message));
}

}  // namespace tarvex::v1
