#include "tarvex/parser/parse_session.hpp"

namespace tarvex::v1::parser {

void parse_simulation_section(ParseSession&, const YAML::Node&) {}

}  // namespace tarvex::v1::parser
