// Pickling below protocol 2 of the module's classes and enumerations.

#include <string>

#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"

namespace py = pybind11;

namespace tarvex::python {

namespace {

py::handle object_type() { return py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)); }

[[noreturn]] void refuse_pickling(py::handle self) {
    throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name + "' object");
}

// The __reduce__ the registered type of self got from guard_types_in.
py::object registered_reduce(py::handle self) {
    const auto* info = py::detail::get_type_info(Py_TYPE(self.ptr()));
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(info->type)).attr("__reduce__");
}

// What object.__reduce_ex__ gives from protocol 2 on to an object whose type leaves
// __reduce__ alone: copyreg.__newobj__ of the type and the state its __getstate__ returns
// (the enumerations have one); without a __getstate__ of its own a type has no pickled form.
py::object reduce_from_state(py::handle self) {
    const py::handle type = py::type::handle_of(self);
    const py::object getstate = type.attr("__getstate__");
    if (getstate.is(object_type().attr("__getstate__"))) {
        refuse_pickling(self);
    }
    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::make_tuple(type),
                          self.attr("__getstate__")(), py::none(), py::none());
}

// Protocols 0 and 1, and a plain __reduce__() (the protocol 0 reduction), go through
// copyreg, which makes the object's state by calling the first base that is not a Python
// class: the binding library's common base, whose constructor throws through the
// interpreter and aborts it. They get the TypeError that later protocols give an object with
// no pickled form. A Python subclass with its own __reduce__ keeps it.
py::object reduce(py::handle self) {
    detail::refuse_uninitialised(self, py::detail::get_type_info(Py_TYPE(self.ptr())));
    refuse_pickling(self);
}

// object.__reduce_ex__ calls a __reduce__ that the type overrides, which every registered
// type now does, so the later protocols' reduction is made here as object.__reduce_ex__
// would make it for a type that did not. The protocol is checked as object.__reduce_ex__
// checks it.
py::object reduce_ex(py::handle self, const py::object& protocol) {
    detail::refuse_uninitialised(self, py::detail::get_type_info(Py_TYPE(self.ptr())));
    const py::object type_reduce = py::type::handle_of(self).attr("__reduce__");
    const bool own_reduce = !type_reduce.is(registered_reduce(self));
    if (own_reduce) {
        return object_type().attr("__reduce_ex__")(self, protocol);
    }
    if (!py::isinstance<py::int_>(protocol)) {
        // A protocol that is no integer: object.__reduce_ex__'s own TypeError.
        return object_type().attr("__reduce_ex__")(self, protocol);
    }
    if (protocol < py::int_(2)) {
        refuse_pickling(self);
    }
    return reduce_from_state(self);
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
        py::setattr(type, "__reduce__", py::cpp_function(&reduce, py::name("__reduce__"), py::is_method(type)));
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
