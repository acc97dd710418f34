/*
 * Takes ownership of a newly created Python object; a null result with a pending error becomes a
 * thrown error_already_set.
 */
#include "bindings/container_casters.hpp"

namespace py = pybind11;

namespace tarvex::python::detail {

py::object adopt_created(PyObject* created) {
    if (created == nullptr && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(created);
}

}  // namespace tarvex::python::detail
