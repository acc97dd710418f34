#pragma once

// An initial state or guess given from Python. It converts as a dense float vector does,
// except that elements which are not real numbers (bool, complex, text, objects) are
// refused instead of being turned into floats: True, 1+2j or "5" is not a voltage.

#include <Eigen/Core>
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

namespace tarvex::python {

struct StateVector {
    Eigen::VectorXd values;
};

}  // namespace tarvex::python

namespace pybind11::detail {

template <>
struct type_caster<tarvex::python::StateVector> {
    PYBIND11_TYPE_CASTER(tarvex::python::StateVector, make_caster<Eigen::VectorXd>::name);

    bool load(handle src, bool convert);
    static handle cast(const tarvex::python::StateVector& src, return_value_policy policy, handle parent) {
        return make_caster<Eigen::VectorXd>::cast(src.values, policy, parent);
    }
};

}  // namespace pybind11::detail
