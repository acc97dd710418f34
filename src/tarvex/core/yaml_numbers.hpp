#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace tarvex::v1 {

// Reads the longest leading number of a text the way the C library's string-to-double
// conversion does (leading white space, sign, decimal, hexadecimal, inf, nan), but
// independently of the process locale.
std::optional<double> parse_leading_double(std::string_view text);

// (value, ok): the node read as a double, else its text read by parse_leading_double;
// (0, false) when both fail or the node is undefined or null.
std::pair<double, bool> yaml_to_double(const YAML::Node& node);

// The convertible elements of a sequence in order, a one-element vector for a
// convertible scalar, and nothing for anything else.
std::vector<double> yaml_to_double_vector(const YAML::Node& node);

// A stored YAML text parsed as a document; a missing text or one that does not parse
// counts as absent.
std::optional<YAML::Node> load_yaml_text(const std::string* text);

}  // namespace tarvex::v1
