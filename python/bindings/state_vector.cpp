#include "bindings/state_vector.hpp"

#include <utility>

#include <pybind11/numpy.h>

namespace pybind11::detail {

bool type_caster<tarvex::python::StateVector>::load(handle src, bool convert) {
    // Without conversion only an array may match, as for any dense vector.
    if (!convert && !isinstance<array>(src)) {
        return false;
    }
    // An array keeps its element type; anything else takes the one NumPy infers for it.
    const array elements = array::ensure(src);
    if (!elements) {
        return false;
    }
    const char kind = elements.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        return false;
    }
    make_caster<Eigen::VectorXd> vector;
    if (!vector.load(elements, convert)) {
        return false;
    }
    value.values = cast_op<Eigen::VectorXd&&>(std::move(vector));
    return true;
}

}  // namespace pybind11::detail
