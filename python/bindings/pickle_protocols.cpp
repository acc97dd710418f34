// Pickling below protocol 2 of the module's classes and enumerations.

#include <string>

#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"

namespace py = pybind11;

namespace tarvex::python {

namespace {

// Protocols 0 and 1 go through copyreg, which makes the object's state by calling the first
// base that is not a Python class: the binding library's common base, whose constructor
// throws through the interpreter and aborts it. Those protocols get the TypeError that later
// protocols give an object with no pickled form; a Python subclass with its own __reduce__
// keeps it, and protocols 2 and up are left as they are (enumerations pickle there).
// The protocol is checked as object.__reduce_ex__ checks it.
py::object reduce_ex(py::handle self, const py::object& protocol) {
    detail::refuse_uninitialised(self, py::detail::get_type_info(Py_TYPE(self.ptr())));
    const py::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    const bool own_reduce = !py::type::handle_of(self).attr("__reduce__").is(object_type.attr("__reduce__"));
    const bool through_copyreg = py::isinstance<py::int_>(protocol) && protocol < py::int_(2);
    if (through_copyreg && !own_reduce) {
        throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name + "' object");
    }
    return object_type.attr("__reduce_ex__")(self, protocol);
}

bool is_registered_type(py::handle value) {
    return PyType_Check(value.ptr()) &&
           py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(value.ptr())) != nullptr;
}

// Every registered type in the namespace, and the types nested in those, once each.
void guard_types_in(py::handle scope, py::set& guarded) {
    for (const auto item : py::reinterpret_borrow<py::dict>(scope.attr("__dict__"))) {
        if (!is_registered_type(item.second) || guarded.contains(item.second)) {
            continue;
        }
        guarded.add(item.second);
        const auto type = py::reinterpret_borrow<py::type>(item.second);
        py::setattr(type, "__reduce_ex__",
                    py::cpp_function(&reduce_ex, py::name("__reduce_ex__"), py::is_method(type), py::arg("protocol")));
        guard_types_in(type, guarded);
    }
}

}  // namespace

void register_pickle_protocols(py::module_& m) {
    py::set guarded;
    guard_types_in(m, guarded);
}

}  // namespace tarvex::python
