// The one-solve DC function and, with the DC strategies, the DC convergence classes.

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"
#include "drivers/dc_functions.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

void register_solve_dc(py::module_& m) {
    m.def("solve_dc", &solve_dc_from_guess, py::arg("circuit"), py::arg("x0"), py::arg("options") = NewtonOptions());
    m.def("solve_dc", &solve_dc_from_zero, py::arg("circuit"), py::arg("options") = NewtonOptions());
}

}  // namespace tarvex::python
