/*
 * Turns each fault the circuit-model check finds in the session's virtual components into a
 * param_invalid error, in the order returned.
 */
#include <string>

#include "tarvex/core/virtual_component_checks.hpp"
#include "tarvex/parser/diagnostic_codes.hpp"
#include "tarvex/parser/parse_session.hpp"

namespace tarvex::v1::parser {

void check_virtual_components(ParseSession& session) {
    for (std::string& fault : virtual_component_faults(session.circuit)) {
        session.parser.push_error(diagnostic_code::param_invalid, std::move(fault));
    }
}

}  // namespace tarvex::v1::parser
