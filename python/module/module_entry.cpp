// Entry of the extension module: the interpreter-version gate and the multi-phase
// module definition whose exec slot registers the Python surface once per interpreter.

#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"
#include "module/version_gate.hpp"

namespace py = pybind11;

namespace {

constexpr const char* compiled_for_version = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);

int module_exec_slot(PyObject* module_object) {
    try {
        py::detail::ensure_internals();
        auto module = py::reinterpret_borrow<py::module_>(module_object);
        // A module already registered in this interpreter (re-import, reload) stays as it is.
        if (py::detail::get_cached_module(module.attr("__spec__").attr("name")) == nullptr) {
            init_v2_module(module);
            py::detail::cache_completed_module(module);
        }
        return 0;
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__tarvex();

extern "C" PYBIND11_EXPORT PyObject* PyInit__tarvex() {
    const char* interpreter_version = Py_GetVersion();
    if (!tarvex::python::interpreter_version_matches(compiled_for_version, interpreter_version)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                     "incompatible: %s.",
                     compiled_for_version, interpreter_version);
        return nullptr;
    }
    try {
        py::detail::ensure_internals();
        // No options: the definition declares multiple interpreters unsupported.
        static py::detail::slots_array slots = py::detail::init_slots(&module_exec_slot);
        static PyModuleDef definition{PyModuleDef_HEAD_INIT, "_tarvex", nullptr, 0, nullptr, slots.data(),
                                      nullptr, nullptr, nullptr};
        return PyModuleDef_Init(&definition);
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return nullptr;
}
