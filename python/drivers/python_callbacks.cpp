#include "drivers/python_callbacks.hpp"

namespace py = pybind11;

namespace tarvex::v1 {

namespace {

bool truth_of(const py::object& result) {
    py::detail::make_caster<bool> truth;
    return truth.load(result, true) && static_cast<bool>(truth);
}

}  // namespace

bool ask_python_check(const py::object& check, RunInterrupt& interrupt) noexcept {
    bool answer = false;
    call_python(interrupt, [&] { answer = truth_of(check()); });
    return answer || interrupt.interrupted();
}

}  // namespace tarvex::v1
