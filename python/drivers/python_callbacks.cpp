#include "drivers/python_callbacks.hpp"

namespace py = pybind11;

namespace tarvex::v1 {

namespace {

bool truth_of(const py::object& result) {
    py::detail::make_caster<bool> truth;
    return truth.load(result, true) && static_cast<bool>(truth);
}

}  // namespace

bool ask_python_check(const py::object& check) noexcept {
    bool answer = false;
    call_python_quietly([&] { answer = truth_of(check()); });
    return answer;
}

bool ask_python_check(const py::object& check, std::optional<py::error_already_set>& interrupt) noexcept {
    bool answer = false;
    call_python_quietly([&] {
        try {
            answer = truth_of(check());
        } catch (py::error_already_set& raised) {
            if (!raised.matches(PyExc_KeyboardInterrupt)) {
                throw;
            }
            interrupt.emplace(std::move(raised));
            answer = true;
        }
    });
    return answer;
}

}  // namespace tarvex::v1
