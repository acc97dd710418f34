#include "bindings/field_views.hpp"

#include <map>
#include <vector>

namespace py = pybind11;

namespace tarvex::python {

namespace {

// Anchors of the containers that have live views, by container address. Every access holds
// the interpreter lock. Never destroyed: anchors may outlive static destruction at exit.
std::map<const void*, detail::ViewAnchor*>& live_anchors() {
    static auto* anchors = new std::map<const void*, detail::ViewAnchor*>();
    return *anchors;
}

void release_anchor(PyObject* capsule) {
    auto* anchor = static_cast<detail::ViewAnchor*>(PyCapsule_GetPointer(capsule, nullptr));
    if (anchor->field != nullptr) {
        live_anchors().erase(anchor->field);
    }
    delete anchor;
}

}  // namespace

namespace detail {

py::object view_anchor(py::handle owner, void* field, void (*retire)(ViewAnchor&)) {
    auto& anchors = live_anchors();
    if (auto found = anchors.find(field); found != anchors.end()) {
        return py::reinterpret_borrow<py::object>(found->second->handle);
    }
    auto anchor = std::make_unique<ViewAnchor>();
    anchor->field = field;
    anchor->owner = py::reinterpret_borrow<py::object>(owner);
    anchor->retire = retire;
    PyObject* capsule = PyCapsule_New(anchor.get(), nullptr, &release_anchor);
    if (capsule == nullptr) {
        throw py::error_already_set();
    }
    anchor->handle = capsule;
    anchors.emplace(field, anchor.release());
    return py::reinterpret_steal<py::object>(capsule);
}

}  // namespace detail

void retire_views_within(const void* begin, std::size_t size) {
    auto& anchors = live_anchors();
    const auto* first = static_cast<const char*>(begin);
    // Owners are let go only after the walk: dropping one may run arbitrary deallocations.
    std::vector<py::object> owners;
    auto it = anchors.lower_bound(first);
    while (it != anchors.end() && static_cast<const char*>(it->first) < first + size) {
        detail::ViewAnchor& anchor = *it->second;
        anchor.retire(anchor);
        anchor.field = nullptr;
        owners.push_back(std::move(anchor.owner));
        it = anchors.erase(it);
    }
}

}  // namespace tarvex::python
