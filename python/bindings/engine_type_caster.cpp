#include "bindings/engine_type_caster.hpp"

#include <string>

namespace py = pybind11;

namespace tarvex::python::detail {

void refuse_uninitialised(py::handle src, const py::detail::type_info* type) {
    if (type == nullptr || !src || !PyObject_TypeCheck(src.ptr(), type->type)) {
        return;
    }
    auto* instance = reinterpret_cast<py::detail::instance*>(src.ptr());
    const py::detail::value_and_holder value = instance->get_value_and_holder(type, false);
    // A found entry with a null value pointer: nothing was ever constructed in it.
    if (value.inst != nullptr && value.value_ptr() == nullptr) {
        throw py::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                             " object is not initialised: its __init__ was never called");
    }
}

}  // namespace tarvex::python::detail
