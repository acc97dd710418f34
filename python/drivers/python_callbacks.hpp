#pragma once

#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

namespace tarvex::v1 {

// Calls into Python made by a run that released the interpreter lock. Each takes the lock
// for the call and for every object it builds or drops, and never lets an exception out
// (KeyboardInterrupt included): the error is discarded with the indicator left clear and
// nothing printed, and the run goes on.

// Calls make_call() under the lock; false when it raised.
template <typename Call>
bool call_python_quietly(Call&& make_call) noexcept {
    pybind11::gil_scoped_acquire gil;
    try {
        std::forward<Call>(make_call)();
        return true;
    } catch (...) {
        return false;
    }
}

// The same, except that a KeyboardInterrupt that make_call() raises (Ctrl-C, whose handler
// runs while the thread holds the lock) is kept in interrupt, the first one only, for the
// run to stop and its caller to raise once the run is over.
template <typename Call>
bool call_python_keeping_interrupt(Call&& make_call, std::optional<pybind11::error_already_set>& interrupt) noexcept {
    pybind11::gil_scoped_acquire gil;
    try {
        std::forward<Call>(make_call)();
        return true;
    } catch (pybind11::error_already_set& raised) {
        if (raised.matches(PyExc_KeyboardInterrupt) && !interrupt) {
            interrupt.emplace(std::move(raised));
        }
        return false;
    } catch (...) {
        return false;
    }
}

// check() read as a bool: True or False, None as false, other objects by their numeric
// truth value; an object without one (a str, a list) or a raising call counts as false.
bool ask_python_check(const pybind11::object& check) noexcept;

// The same, except that a KeyboardInterrupt that check() raises (Ctrl-C, whose handler runs
// while the thread holds the lock) is taken into interrupt and answers true: the run stops,
// and its caller raises it once the run is over.
bool ask_python_check(const pybind11::object& check, std::optional<pybind11::error_already_set>& interrupt) noexcept;

}  // namespace tarvex::v1
