#include <utility>

#include "tarvex/parser/parse_session.hpp"

namespace tarvex::v1::parser {

void build_virtual_component(ParseSession&, const ComponentContext&) {}

void register_virtual_component(ParseSession& session, const ComponentContext& component,
                                std::unordered_map<std::string, double> numeric_params,
                                std::unordered_map<std::string, std::string> metadata) {
    session.circuit.add_virtual_component(component.type, component.name, component.nodes, std::move(numeric_params),
                                          std::move(metadata));
}

}  // namespace tarvex::v1::parser
