/*
 * Implements the casters for Circuit and Simulator arguments. load first passes the source to
 * refuse_uninitialised, then defers to the library's base loader. The pointer and reference
 * conversions, which run when the call starts, make the circuit refuse other threads; a
 * Simulator's circuit is reached through its circuit member. The explicit instantiations at the
 * end emit both casters here.
 */
#include "bindings/circuit_caster.hpp"

#include "bindings/engine_type_caster.hpp"
#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace pybind11::detail {

namespace {

const tarvex::v1::Circuit& circuit_of(const tarvex::v1::Circuit& circuit) { return circuit; }
const tarvex::v1::Circuit& circuit_of(const tarvex::v1::Simulator& simulator) { return simulator.circuit; }

}  // namespace

template <class T>
bool held_circuit_caster<T>::load(handle src, bool convert) {
    tarvex::python::detail::refuse_uninitialised(src, this->typeinfo);
    return type_caster_base<T>::load(src, convert);
}

template <class T>
held_circuit_caster<T>::operator T*() {
    auto* object = static_cast<T*>(this->value);
    if (object != nullptr) {
        circuit_of(*object).refuse_other_threads();
    }
    return object;
}

// None loads as a null value, which the reference conversion refuses as the library does.
template <class T>
held_circuit_caster<T>::operator T&() {
    if (this->value == nullptr) {
        throw reference_cast_error();
    }
    return *this->operator T*();
}

template class held_circuit_caster<tarvex::v1::Circuit>;
template class held_circuit_caster<tarvex::v1::Simulator>;

}  // namespace pybind11::detail
