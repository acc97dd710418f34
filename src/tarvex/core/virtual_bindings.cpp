#include "tarvex/core/virtual_bindings.hpp"

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/mixed_domain_internal.hpp"

namespace tarvex::v1 {

bool VirtualBindings::current_for(const Circuit& circuit) const {
    return resolved && components == circuit.virtual_component_list.size() &&
           component_storage == circuit.virtual_component_list.data();
}

void VirtualBindings::resolve(const Circuit& circuit) {
    kinds.clear();
    kinds.reserve(circuit.virtual_component_list.size());
    control.resize(circuit.virtual_component_list.size());
    for (std::size_t i = 0; i < circuit.virtual_component_list.size(); ++i) {
        const VirtualComponent& component = circuit.virtual_component_list[i];
        kinds.push_back(mixed_domain::virtual_kind(component.type));
        bind_control_block(kinds.back(), component, control[i]);
    }
    resolved = true;
    components = circuit.virtual_component_list.size();
    component_storage = circuit.virtual_component_list.data();
}

}  // namespace tarvex::v1
