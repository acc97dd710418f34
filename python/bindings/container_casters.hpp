#pragma once

// Lists, dictionaries and pairs built from native containers (a run's samples, its channels, a
// parser's diagnostics) check every allocation: a conversion that runs out of memory
// raises MemoryError and leaves the owner as it was, where the binding library's own list
// and dictionary constructors stop the process on an assertion. The library's casters
// still read Python sequences and mappings; only the way back is replaced. Included by
// registration.hpp, so every binding converts these containers the same way.

#include <deque>
#include <map>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace tarvex::python::detail {

// Takes ownership of a newly created object. A null one raises the pending Python error
// (MemoryError after a failed allocation); without one it stays null for the caller.
pybind11::object adopt_created(PyObject* created);

}  // namespace tarvex::python::detail

namespace pybind11::detail {

// One element converted with make_caster<Value>; null without a pending error when it does
// not convert.
template <class Value, class Element>
object converted(Element&& element, return_value_policy policy, handle parent) {
    return tarvex::python::detail::adopt_created(
        make_caster<Value>::cast(std::forward<Element>(element), policy, parent).ptr());
}

template <class Sequence, class Value>
struct checked_list_caster : list_caster<Sequence, Value> {
    template <class T>
    static handle cast(T&& src, return_value_policy policy, handle parent) {
        if (!std::is_lvalue_reference<T>::value) {
            policy = return_value_policy_override<Value>::policy(policy);
        }
        object list = tarvex::python::detail::adopt_created(PyList_New(static_cast<ssize_t>(src.size())));
        ssize_t index = 0;
        for (auto&& value : src) {
            object item = converted<Value>(forward_like<T>(value), policy, parent);
            if (!item) {
                return handle();
            }
            PyList_SET_ITEM(list.ptr(), index++, item.release().ptr());
        }
        return list.release();
    }
};

template <class Map, class Key, class Value>
struct checked_map_caster : map_caster<Map, Key, Value> {
    template <class T>
    static handle cast(T&& src, return_value_policy policy, handle parent) {
        return_value_policy key_policy = policy;
        return_value_policy value_policy = policy;
        if (!std::is_lvalue_reference<T>::value) {
            key_policy = return_value_policy_override<Key>::policy(key_policy);
            value_policy = return_value_policy_override<Value>::policy(value_policy);
        }
        object dictionary = tarvex::python::detail::adopt_created(PyDict_New());
        for (auto&& entry : src) {
            object key = converted<Key>(forward_like<T>(entry.first), key_policy, parent);
            object value = converted<Value>(forward_like<T>(entry.second), value_policy, parent);
            if (!key || !value) {
                return handle();
            }
            if (PyDict_SetItem(dictionary.ptr(), key.ptr(), value.ptr()) != 0) {
                throw error_already_set();
            }
        }
        return dictionary.release();
    }
};

// A pair of like values, the element of sampled (time, value) series.
template <class Value>
struct checked_pair_caster : tuple_caster<std::pair, Value, Value> {
    template <class T>
    static handle cast(T&& src, return_value_policy policy, handle parent) {
        object first = converted<Value>(forward_like<T>(src.first), policy, parent);
        object second = converted<Value>(forward_like<T>(src.second), policy, parent);
        if (!first || !second) {
            return handle();
        }
        object pair = tarvex::python::detail::adopt_created(PyTuple_New(2));
        PyTuple_SET_ITEM(pair.ptr(), 0, first.release().ptr());
        PyTuple_SET_ITEM(pair.ptr(), 1, second.release().ptr());
        return pair.release();
    }
};

// More specialised than the library's casters (default allocators and orderings, pairs of
// one type), so these are the ones chosen.
template <class Value>
struct type_caster<std::pair<Value, Value>> : checked_pair_caster<Value> {};

template <class Value>
struct type_caster<std::vector<Value, std::allocator<Value>>>
    : checked_list_caster<std::vector<Value, std::allocator<Value>>, Value> {};

template <class Value>
struct type_caster<std::deque<Value, std::allocator<Value>>>
    : checked_list_caster<std::deque<Value, std::allocator<Value>>, Value> {};

template <class Key, class Value>
struct type_caster<std::map<Key, Value, std::less<Key>, std::allocator<std::pair<const Key, Value>>>>
    : checked_map_caster<std::map<Key, Value>, Key, Value> {};

template <class Key, class Value>
struct type_caster<std::unordered_map<Key, Value, std::hash<Key>, std::equal_to<Key>,
                                      std::allocator<std::pair<const Key, Value>>>>
    : checked_map_caster<std::unordered_map<Key, Value>, Key, Value> {};

}  // namespace pybind11::detail
