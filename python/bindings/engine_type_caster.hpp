#pragma once

// An object made with Cls.__new__(Cls) and never initialised holds no native value; the
// binding library would hand a method a freshly allocated, never constructed one. Every
// engine type the module registers (classes and enumerations, as self or as an argument)
// loads through the caster below, which refuses such an object with TypeError before
// anything reads it.

#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace tarvex::python::detail {

// Argument-dependent lookup finds the probes below for a type declared in one of the
// engine's namespaces (nested records included); everything else takes this one.
std::false_type engine_namespace_probe(...);

template <class T>
struct is_template_instance : std::false_type {};
template <template <class...> class Template, class... Args>
struct is_template_instance<Template<Args...>> : std::true_type {};

// Unqualified, so that argument-dependent lookup takes part.
template <class T>
inline constexpr bool declared_in_engine = decltype(engine_namespace_probe(static_cast<T*>(nullptr)))::value;

// Throws TypeError when src is an instance of the registered type that was never initialised.
void refuse_uninitialised(pybind11::handle src, const pybind11::detail::type_info* type);

}  // namespace tarvex::python::detail

namespace tarvex::v1 {
template <class T>
std::true_type engine_namespace_probe(T*);
}  // namespace tarvex::v1

namespace tarvex::v1::parser {
template <class T>
std::true_type engine_namespace_probe(T*);
}  // namespace tarvex::v1::parser

namespace tarvex::python {

// A class or enumeration of the engine; containers and other templates over engine types
// keep their own casters.
template <class T>
inline constexpr bool is_engine_type =
    (std::is_class_v<T> || std::is_enum_v<T>) && !detail::is_template_instance<T>::value &&
    detail::declared_in_engine<T>;

}  // namespace tarvex::python

namespace pybind11::detail {

// Engine enumerations are registered classes too: they take the caster below instead of
// the library's enumeration caster.
template <class T>
struct type_caster_enum_type_enabled<T, enable_if_t<tarvex::python::is_engine_type<T>>> : std::false_type {};

template <class T>
class type_caster<T, enable_if_t<tarvex::python::is_engine_type<T>>> : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        tarvex::python::detail::refuse_uninitialised(src, this->typeinfo);
        return type_caster_base<T>::load(src, convert);
    }

    // An enumeration value is handed out as a copy, never as a view of the field that
    // holds it, as the library's own enumeration caster does.
    static handle cast(const T& src, return_value_policy policy, handle parent) {
        return type_caster_base<T>::cast(src, value_policy(policy), parent);
    }
    static handle cast(T&& src, return_value_policy policy, handle parent) {
        return type_caster_base<T>::cast(std::move(src), value_policy(policy), parent);
    }
    static handle cast(const T* src, return_value_policy policy, handle parent) {
        return type_caster_base<T>::cast(src, value_policy(policy), parent);
    }

private:
    static return_value_policy value_policy(return_value_policy policy) {
        return std::is_enum_v<T> ? return_value_policy::copy : policy;
    }
};

}  // namespace pybind11::detail
