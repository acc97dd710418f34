#pragma once

// Views and elements handed out from a container field (a list of records, a table, a
// dense vector) point into the container's storage. Assigning the field, or a record that
// holds it, while such views live hands the old container over to an anchor object that
// the views keep alive, instead of freeing it under them; without live views the field is
// assigned in place.

#include <cstddef>
#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

namespace tarvex::python {

namespace detail {

struct ViewAnchor {
    void* field;                    // the container while it still lives in its owner
    pybind11::object owner;         // keeps that storage alive until the container is retired
    std::shared_ptr<void> retired;  // the container after the owner's field was replaced
    void (*retire)(ViewAnchor&);
    PyObject* handle;  // the Python object of this anchor, borrowed
};

// The anchor of the container at field, created for owner when no view of it lives.
pybind11::object view_anchor(pybind11::handle owner, void* field, void (*retire)(ViewAnchor&));

template <class Container>
void retire_container(ViewAnchor& anchor) {
    // A move keeps the heap storage the views point into.
    anchor.retired = std::make_shared<Container>(std::move(*static_cast<Container*>(anchor.field)));
}

}  // namespace detail

// Hands every container with live views inside [begin, begin + size) over to its anchor.
// Call before assigning the field or the record at begin.
void retire_views_within(const void* begin, std::size_t size);

// The field as Python sees it (a list, dict or read-only array) whose elements refer to the
// stored values and keep owner alive; owner is the Python object holding field.
template <class Container>
pybind11::object container_view(pybind11::handle owner, const Container& field) {
    auto* target = const_cast<Container*>(&field);
    pybind11::object anchor = detail::view_anchor(owner, target, &detail::retire_container<Container>);
    return pybind11::reinterpret_steal<pybind11::object>(pybind11::detail::make_caster<Container>::cast(
        field, pybind11::return_value_policy::reference_internal, anchor));
}

// A read-write property over a container field: reads give views into the stored
// container, an assignment replaces it without invalidating views read before.
template <class Owner, class Container>
void def_viewed_field(pybind11::class_<Owner>& cls, const char* name, Container Owner::*member) {
    cls.def_property(
        name,
        [member](pybind11::object self) { return container_view(self, self.cast<Owner&>().*member); },
        [member](Owner& owner, Container value) {
            retire_views_within(&(owner.*member), sizeof(Container));
            owner.*member = std::move(value);
        });
}

// A read-write property over a record field that holds viewed containers: reads refer to
// the member, an assignment copies the record in without invalidating views read before.
template <class Owner, class Record>
void def_record_field(pybind11::class_<Owner>& cls, const char* name, Record Owner::*member) {
    cls.def_property(
        name, [member](const Owner& owner) -> const Record& { return owner.*member; },
        [member](Owner& owner, Record value) {
            retire_views_within(&(owner.*member), sizeof(Record));
            owner.*member = std::move(value);
        },
        pybind11::return_value_policy::reference_internal);
}

}  // namespace tarvex::python
