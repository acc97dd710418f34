#pragma once

namespace YAML {
class Node;
}

namespace tarvex::v1::parser {

class YamlParser;

// yaml-cpp keeps both entries of a key written twice in one mapping and every lookup finds
// the first, so the second would be dropped unseen. Appends one error for each key that
// some mapping of the document holds more than once, at any depth: "Duplicate key at '" +
// the mapping's path + "." + key + "'", paths as the other diagnostics write them. Each
// node is walked once, aliases followed, on a stack of its own.
void report_duplicate_keys(const YAML::Node& root, YamlParser& parser);

}  // namespace tarvex::v1::parser
