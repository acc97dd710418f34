#pragma once

#include <pybind11/pybind11.h>

namespace tarvex::v1 {
class Circuit;
class Simulator;
}

namespace pybind11::detail {

// Every binding that receives a Circuit, or a Simulator (which works on one), as self or
// as an argument, takes it here. The circuit's rule for other threads (Circuit::
// refuse_other_threads) is asked when the call runs, after every argument is converted:
// a conversion may run Python code (__float__, __index__), and another thread may start a
// run on the circuit meanwhile. Declared before any binding instantiates the casters:
// registration.hpp includes this header.
template <class T>
class held_circuit_caster : public type_caster_base<T> {
public:
    bool load(handle src, bool convert);
    operator T*();
    operator T&();
};

template <>
class type_caster<tarvex::v1::Circuit> : public held_circuit_caster<tarvex::v1::Circuit> {};
template <>
class type_caster<tarvex::v1::Simulator> : public held_circuit_caster<tarvex::v1::Simulator> {};

}  // namespace pybind11::detail
