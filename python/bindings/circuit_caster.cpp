#include "bindings/circuit_caster.hpp"

#include "bindings/engine_type_caster.hpp"

#include "drivers/transient_claim.hpp"
#include "tarvex/core/circuit.hpp"

namespace pybind11::detail {

bool type_caster<tarvex::v1::Circuit>::load(handle src, bool convert) {
    tarvex::python::detail::refuse_uninitialised(src, typeinfo);
    if (!type_caster_base<tarvex::v1::Circuit>::load(src, convert)) {
        return false;
    }
    // None loads as a null value, which the reference conversion refuses later.
    if (value != nullptr) {
        tarvex::v1::refuse_if_claimed_elsewhere(*static_cast<const tarvex::v1::Circuit*>(value));
    }
    return true;
}

}  // namespace pybind11::detail
