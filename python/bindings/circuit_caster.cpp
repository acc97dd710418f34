#include "bindings/circuit_caster.hpp"

#include "bindings/engine_type_caster.hpp"
#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace pybind11::detail {

namespace {

const tarvex::v1::Circuit& circuit_of(const tarvex::v1::Circuit& circuit) { return circuit; }
const tarvex::v1::Circuit& circuit_of(const tarvex::v1::Simulator& simulator) { return simulator.circuit; }

// None loads as a null value, which the reference conversion refuses as the library does.
template <class T>
T* checked(void* value) {
    auto* object = static_cast<T*>(value);
    if (object != nullptr) {
        circuit_of(*object).refuse_other_threads();
    }
    return object;
}

template <class T>
T& checked_reference(void* value) {
    if (value == nullptr) {
        throw reference_cast_error();
    }
    return *checked<T>(value);
}

}  // namespace

bool type_caster<tarvex::v1::Circuit>::load(handle src, bool convert) {
    tarvex::python::detail::refuse_uninitialised(src, typeinfo);
    return type_caster_base<tarvex::v1::Circuit>::load(src, convert);
}

type_caster<tarvex::v1::Circuit>::operator tarvex::v1::Circuit*() { return checked<tarvex::v1::Circuit>(value); }

type_caster<tarvex::v1::Circuit>::operator tarvex::v1::Circuit&() {
    return checked_reference<tarvex::v1::Circuit>(value);
}

bool type_caster<tarvex::v1::Simulator>::load(handle src, bool convert) {
    tarvex::python::detail::refuse_uninitialised(src, typeinfo);
    return type_caster_base<tarvex::v1::Simulator>::load(src, convert);
}

type_caster<tarvex::v1::Simulator>::operator tarvex::v1::Simulator*() {
    return checked<tarvex::v1::Simulator>(value);
}

type_caster<tarvex::v1::Simulator>::operator tarvex::v1::Simulator&() {
    return checked_reference<tarvex::v1::Simulator>(value);
}

}  // namespace pybind11::detail
