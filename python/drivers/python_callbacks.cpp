#include "drivers/python_callbacks.hpp"

namespace py = pybind11;

namespace tarvex::v1 {

namespace {

// As the binding library's conversion reads a bool, except that what a __bool__ raises is
// not cleared but thrown: a KeyboardInterrupt (a Ctrl-C that came while it ran) must reach
// the run.
bool truth_of(const py::object& result) {
    PyObject* value = result.ptr();
    if (value == Py_True || value == Py_False || value == Py_None) {
        return value == Py_True;
    }
    const PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    if (number == nullptr || number->nb_bool == nullptr) {
        return false;
    }
    const int truth = number->nb_bool(value);
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth != 0;
}

}  // namespace

bool ask_python_check(const py::object& check, RunInterrupt& interrupt) noexcept {
    bool answer = false;
    call_python(interrupt, [&] { answer = truth_of(check()); });
    return answer || interrupt.interrupted();
}

}  // namespace tarvex::v1
