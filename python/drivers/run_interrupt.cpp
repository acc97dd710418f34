#include "drivers/run_interrupt.hpp"

#include <utility>

namespace py = pybind11;

namespace tarvex::v1 {

RunInterrupt::RunInterrupt() {
    // Asking which thread this is runs Python code, where a pending Ctrl-C's handler may
    // run: its KeyboardInterrupt is kept (only the main thread runs handlers), not lost.
    try {
        const py::object main = py::module_::import("threading").attr("main_thread")();
        signals_here = main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
    } catch (py::error_already_set& raised) {
        // Without the threading module (the interpreter shutting down) Python runs no handlers.
        signals_here = keep(raised);
    }
}

bool RunInterrupt::keep(py::error_already_set& raised) noexcept {
    if (interrupt || !raised.matches(PyExc_KeyboardInterrupt)) {
        return false;
    }
    interrupt.emplace(std::move(raised));
    return true;
}

bool RunInterrupt::poll(bool lock_held) noexcept {
    if (interrupt) {
        return true;
    }
    if (!signals_here || ++polls % polls_per_clock_read != 0) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check) {
        return false;
    }
    next_check = now + check_interval;
    std::optional<py::gil_scoped_acquire> gil;
    if (!lock_held) {
        gil.emplace();
    }
    if (PyErr_CheckSignals() != 0) {
        // Taken out of the interpreter until the run is over.
        interrupt.emplace();
    }
    return interrupt.has_value();
}

void RunInterrupt::stop_if_interrupted(bool lock_held) {
    if (!poll(lock_held)) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!forced_stop) {
        forced_stop = now + check_interval;
    }
    if (now >= *forced_stop) {
        throw_kept();
    }
}

void RunInterrupt::raise_if_interrupted() {
    // The polls are throttled, and Python may not have looked at a signal that came late in
    // the run: asked once more, unthrottled, it is raised now rather than somewhere after.
    if (!interrupt && signals_here && PyErr_CheckSignals() != 0) {
        interrupt.emplace();
    }
    if (interrupt) {
        throw_kept();
    }
}

void RunInterrupt::throw_kept() {
    py::error_already_set raised = std::move(*interrupt);
    interrupt.reset();
    throw raised;
}

}  // namespace tarvex::v1
