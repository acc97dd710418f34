#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace tarvex::v1 {

// A YAML value read as a netlist number, by parse_si_number for a single value and a list
// element alike: a scalar's text ("4k" is 4000); a null reads 0, as an empty value does;
// nullopt for a scalar that is no number, a sequence, a map or an undefined node.
std::optional<double> yaml_number(const YAML::Node& node);

// Each element of a sequence read by yaml_number, in place: an element that is no number
// stays as NaN, so that the others keep their positions (an x list keeps its pairs with y).
// A scalar gives one element; a null, a map or an undefined node none.
std::vector<double> yaml_number_list(const YAML::Node& node);

// A stored YAML text that is a flow sequence of plain numbers ("[0, 2.5, 4k]"), read as
// yaml_number_list reads its document, without a YAML parse: a long table's text costs a
// scan instead. nullopt for any other text (quotes, comments, nulls, nesting, empty
// elements, a scalar), which the YAML parse reads.
std::optional<std::vector<double>> plain_number_list(std::string_view text);

// A stored text's values as yaml_number_list reads its document; nullopt for a missing text
// or one that does not parse.
std::optional<std::vector<double>> stored_number_list(const std::string* text);

// A stored YAML text parsed as a document; a missing text or one that does not parse
// counts as absent.
std::optional<YAML::Node> load_yaml_text(const std::string* text);

}  // namespace tarvex::v1
