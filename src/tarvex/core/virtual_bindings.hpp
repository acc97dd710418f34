#pragma once

#include <cstddef>
#include <vector>

#include "tarvex/core/control_blocks.hpp"

namespace tarvex::v1 {

class Circuit;

// The kind of every virtual component, read from its type text once: when a run starts,
// after the component list changes and on refresh_topology. The stored components stay
// the source, so an edit between runs takes effect; within a step nothing compares strings.
struct VirtualBindings {
    std::vector<mixed_domain::VirtualKind> kinds;  // one per virtual component, in list order
    std::vector<ControlBlockBinding> control;      // numbers of the control blocks, same order

    // The component list the bindings were resolved for.
    bool resolved = false;
    std::size_t components = 0;
    const void* component_storage = nullptr;

    bool current_for(const Circuit& circuit) const;
    void resolve(const Circuit& circuit);
};

}  // namespace tarvex::v1
