#pragma once

#include <string>

namespace YAML {
class Node;
}

namespace tarvex::v1::parser {

// Deepest nesting of lists and mappings the parser hands to yaml-cpp's copy and emitter,
// which recurse once per level: far deeper than any netlist needs, and shallow enough for
// the smallest thread stack. Aliases let a short text nest far deeper than it looks.
inline constexpr int max_yaml_depth = 256;

// True when the node, aliases followed, nests lists and mappings more than max_depth
// levels deep. Each distinct node is walked once, on a stack of its own, so a hostile
// document neither overflows the call stack nor takes exponential time.
bool nests_deeper_than(const YAML::Node& node, int max_depth);

// "YAML parse error: nesting deeper than " + max_yaml_depth + " levels at '" + path + "'"
std::string nesting_too_deep_message(const std::string& path);

}  // namespace tarvex::v1::parser
