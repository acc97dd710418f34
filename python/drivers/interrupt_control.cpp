/*
 * Polls a run for stopping: should_stop answers true once an interrupt is held, and otherwise lets
 * Python check signals only at throttled times; raise_if_interrupted hands back the held exception
 * by throwing it.
 */
#include "drivers/interrupt_control.hpp"

namespace tarvex::v1 {

bool InterruptControl::should_stop() {
    if (interrupt) {
        return true;
    }
    if (++polls % polls_per_clock_read != 0) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check) {
        return false;
    }
    next_check = now + check_interval;
    if (PyErr_CheckSignals() != 0) {
        // Taken out of the interpreter until the run is over.
        interrupt.emplace();
        return true;
    }
    return false;
}

void InterruptControl::raise_if_interrupted() {
    if (interrupt) {
        pybind11::error_already_set raised = std::move(*interrupt);
        // Cleared before the throw, so a second call throws nothing.
        interrupt.reset();
        throw raised;
    }
}

}  // namespace tarvex::v1
