#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/core/si_number.hpp"

namespace YAML {
class Node;
}

namespace tarvex::v1::parser {

class YamlParser;

// The lenient readers never throw: a value of the wrong kind appends one type-mismatch
// error to the parser and gives an empty or zero result. An absent (undefined) node is
// no error.
std::optional<std::string> read_optional_string(const YAML::Node& node, const std::string& path,
                                                YamlParser& parser);
std::optional<int> read_optional_int(const YAML::Node& node, const std::string& path, YamlParser& parser);
std::optional<bool> read_optional_bool(const YAML::Node& node, const std::string& path, YamlParser& parser);
// 0.0 stands for an absent or null value and for a failed read alike.
double read_number(const YAML::Node& node, const std::string& path, YamlParser& parser);
std::vector<double> read_number_list(const YAML::Node& node, const std::string& path, YamlParser& parser);
// A value or a mapping key as the library's strict text conversion reads it (a scalar's
// text, "null" for a null); nullopt for a sequence or a map, where that conversion throws.
std::optional<std::string> text_of(const YAML::Node& node);
// text_of a present value; one it cannot read is a type mismatch at path.
std::optional<std::string> read_text(const YAML::Node& node, const std::string& path, YamlParser& parser);
// text_of a mapping key; one it cannot read is a type mismatch at the mapping's path.
std::optional<std::string> read_key(const YAML::Node& key, const std::string& map_path, YamlParser& parser);

// node[key]. A mapping is searched here, as yaml-cpp searches it (keys compared as scalar
// text), because yaml-cpp formats the key through a string stream whenever it is absent; an
// absent key gives an undefined node, and so does a node that is not a mapping (a scalar
// would make yaml-cpp throw).
YAML::Node find_key(const YAML::Node& node, std::string_view key);

// "null", "scalar", "sequence", "map" or "unknown", as type-mismatch messages name a node.
std::string_view yaml_kind_word(const YAML::Node& node);

// Numbers are read by the one reader of the circuit model (tarvex/core/si_number.hpp).
using tarvex::v1::MalformedNumber;
using tarvex::v1::parse_si_number;

// Lower-cases ASCII letters and keeps only ASCII letters and digits.
std::string compact_token(std::string_view text);
// Lower-cases ASCII letters and keeps everything else.
std::string to_lower(std::string_view text);
bool has_prefix(std::string_view text, std::string_view prefix);

}  // namespace tarvex::v1::parser
