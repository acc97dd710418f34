#pragma once

#include <pybind11/pybind11.h>

namespace tarvex::v1 {
class Circuit;
}

namespace pybind11::detail {

// Every binding that receives a Circuit, as self or as an argument, loads it here, so a
// circuit that a transient runs on with the interpreter lock released is refused to other
// threads in one place instead of racing with the run. Declared before any binding
// instantiates the caster: registration.hpp includes this header.
template <>
class type_caster<tarvex::v1::Circuit> : public type_caster_base<tarvex::v1::Circuit> {
public:
    bool load(handle src, bool convert);
};

}  // namespace pybind11::detail
