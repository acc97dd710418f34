#include "drivers/python_callbacks.hpp"

namespace py = pybind11;

namespace tarvex::v1 {

bool ask_python_check(const py::object& check) noexcept {
    bool answer = false;
    call_python_quietly([&] {
        const py::object result = check();
        py::detail::make_caster<bool> truth;
        answer = truth.load(result, true) && static_cast<bool>(truth);
    });
    return answer;
}

}  // namespace tarvex::v1
