#pragma once

#include <utility>

#include <pybind11/pybind11.h>

#include "drivers/run_interrupt.hpp"

namespace tarvex::v1 {

// Calls into Python made by a run. Each takes the lock for the call and for every object it
// builds or drops, and never lets an exception out: a KeyboardInterrupt is kept in the run's
// interrupt, which stops the run; any other error is discarded with the indicator left
// clear and nothing printed, and the run goes on. Once an interrupt is kept, no further call
// is made.

// Calls make_call() under the lock; false when it raised or was not made.
template <typename Call>
bool call_python(RunInterrupt& interrupt, Call&& make_call) noexcept {
    pybind11::gil_scoped_acquire gil;
    if (interrupt.interrupted()) {
        return false;
    }
    try {
        std::forward<Call>(make_call)();
        return true;
    } catch (pybind11::error_already_set& raised) {
        interrupt.keep(raised);
        return false;
    } catch (...) {
        return false;
    }
}

// check() read as a bool: True or False, None as false, other objects by their numeric
// truth value; an object without one (a str, a list) or a raising call counts as false,
// except a KeyboardInterrupt, which answers true: the run stops.
bool ask_python_check(const pybind11::object& check, RunInterrupt& interrupt) noexcept;

}  // namespace tarvex::v1
