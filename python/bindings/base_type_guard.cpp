#include <exception>

#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"

namespace py = pybind11;

namespace tarvex::python {

namespace {

newfunc base_new = nullptr;

// The common base of the registered classes makes its instances in C++, which throws for a
// type with no registered class behind it (the base itself, tv.Circuit.__mro__[1]()): the
// throw would cross the interpreter's C frames and abort the process. It becomes TypeError.
PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        return base_new(type, args, kwargs);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_TypeError, "cannot create an instance of this type");
    }
    return nullptr;
}

}  // namespace

void register_base_type_guard(py::module_&) {
    py::detail::internals& internals = py::detail::get_internals();
    auto* base = reinterpret_cast<PyTypeObject*>(internals.instance_base);
    if (base == nullptr || base->tp_new == guarded_new) {
        return;
    }
    base_new = base->tp_new;
    // The registered classes took the base's allocator when they were made, and Python's
    // base.__new__(cls) asks that the two still agree; classes made from now on inherit it.
    const auto guard = [](PyTypeObject* type) {
        if (type->tp_new == base_new) {
            type->tp_new = guarded_new;
            PyType_Modified(type);
        }
    };
    guard(base);
    for (const auto& registered : internals.registered_types_py) {
        guard(registered.first);
    }
}

}  // namespace tarvex::python
