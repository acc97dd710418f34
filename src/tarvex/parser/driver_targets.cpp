/*
 * Reports a param_invalid error for each switch-driver binding and each pwm_generator
 * `target_component` that does not name a switch device of the circuit. The circuit is only read,
 * and every error goes to the session's parser. Sources are taken in device order, so the errors
 * come out in that order.
 */
#include <string>

#include "tarvex/core/device_roles.hpp"
#include "tarvex/parser/diagnostic_codes.hpp"
#include "tarvex/parser/parse_session.hpp"

namespace tarvex::v1::parser {

namespace {

// True only when the name is indexed, its index lies inside `devices`, and that device is a
// switch. A missing name or an index past the end both count as naming no switch.
bool names_switch(const Circuit& circuit, const std::string& name) {
    const auto found = circuit.device_index_by_name.find(name);
    return found != circuit.device_index_by_name.end() && found->second < circuit.devices.size() &&
           is_switch(circuit.devices[found->second]);
}

void check_target(ParseSession& session, const std::string& driver, const std::string& target) {
    if (!names_switch(session.circuit, target)) {
        session.parser.push_error(diagnostic_code::param_invalid,
                                  "Target '" + target + "' of '" + driver + "' names no switch");
    }
}

}  // namespace

void check_switch_targets(ParseSession& session) {
    const Circuit& circuit = session.circuit;
    // Sources in device order; a name given to several devices is the first one's.
    for (std::size_t d = 0; d < circuit.connections.size(); ++d) {
        const std::string& name = circuit.connections[d].name;
        const auto binding = circuit.switch_driver_bindings.find(name);
        const auto first = circuit.device_index_by_name.find(name);
        // A later device that reuses a name maps to an earlier index, so its binding is skipped
        // and each name is checked once.
        if (binding != circuit.switch_driver_bindings.end() && first != circuit.device_index_by_name.end() &&
            first->second == d) {
            check_target(session, name, binding->second);
        }
    }
    for (const VirtualComponent& component : circuit.virtual_component_list) {
        if (component.type != "pwm_generator") {
            continue;
        }
        // A pwm_generator without `target_component` metadata is left unchecked.
        if (const std::string* target = find_metadata(component, "target_component")) {
            check_target(session, component.name, *target);
        }
    }
}

}  // namespace tarvex::v1::parser
