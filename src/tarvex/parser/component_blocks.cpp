/*
 * Reads a component's loss and thermal blocks; both readers accept their arguments and record
 * nothing.
 */
#include "tarvex/parser/parse_session.hpp"

namespace tarvex::v1::parser {

void read_loss_block(ParseSession&, const ComponentContext&, const YAML::Node&) {}

void read_thermal_block(ParseSession&, const ComponentContext&, const YAML::Node&) {}

}  // namespace tarvex::v1::parser
