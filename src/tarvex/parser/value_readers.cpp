/*
 * Lenient readers that turn yaml-cpp nodes into strings, integers, booleans and doubles for the
 * parser, plus ASCII helpers that normalise words. Each reader takes the dotted path of the value
 * and the YamlParser so that a value of the wrong kind becomes a type-mismatch report there
 * instead of an exception. An undefined node means the key was absent and is returned as empty or
 * zero without a report. read_text and read_key both go through text_of, so values and mapping
 * keys are read the same way. read_number_list builds an indexed path per entry and delegates each
 * entry to read_number.
 */
#include "tarvex/parser/value_readers.hpp"

#include <yaml-cpp/yaml.h>

#include "tarvex/core/yaml_numbers.hpp"
#include "tarvex/parser/yaml_parser.hpp"

namespace tarvex::v1::parser {

namespace {

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Plain range checks, so any byte outside 'A'..'Z' (non-ASCII bytes included) passes through
// unchanged; 'Q' becomes 'Q' - 'A' + 'a' = 'q'.
char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

YAML::Node find_key(const YAML::Node& node, std::string_view key) {
    if (!node.IsDefined() || !node.IsMap()) {
        return YAML::Node(YAML::NodeType::Undefined);
    }
    // Linear scan in document order: the first key whose scalar text matches wins, and a sequence
    // or map key never matches.
    for (const auto& entry : node) {
        if (entry.first.IsScalar() && entry.first.Scalar() == key) {
            return entry.second;
        }
    }
    return YAML::Node(YAML::NodeType::Undefined);
}

std::string_view yaml_kind_word(const YAML::Node& node) {
    if (!node.IsDefined()) {
        return "unknown";
    }
    switch (node.Type()) {
        case YAML::NodeType::Null:
            return "null";
        case YAML::NodeType::Scalar:
            return "scalar";
        case YAML::NodeType::Sequence:
            return "sequence";
        case YAML::NodeType::Map:
            return "map";
        // Undefined was handled above, so this covers only types outside the four named ones.
        default:
            return "unknown";
    }
}

std::optional<std::string> read_optional_string(const YAML::Node& node, const std::string& path,
                                                YamlParser& parser) {
    if (!node.IsDefined()) {
        return std::nullopt;
    }
    if (node.IsScalar()) {
        return node.Scalar();
    }
    parser.report_type_mismatch(path, "string", node);
    return std::nullopt;
}

std::optional<int> read_optional_int(const YAML::Node& node, const std::string& path, YamlParser& parser) {
    if (!node.IsDefined()) {
        return std::nullopt;
    }
    int value = 0;
    // A scalar that convert<int> cannot decode is reported the same way as a sequence or a map.
    if (node.IsScalar() && YAML::convert<int>::decode(node, value)) {
        return value;
    }
    parser.report_type_mismatch(path, "integer", node);
    return std::nullopt;
}

std::optional<bool> read_optional_bool(const YAML::Node& node, const std::string& path, YamlParser& parser) {
    if (!node.IsDefined()) {
        return std::nullopt;
    }
    bool value = false;
    if (node.IsScalar() && YAML::convert<bool>::decode(node, value)) {
        return value;
    }
    parser.report_type_mismatch(path, "boolean", node);
    return std::nullopt;
}

std::optional<std::string> text_of(const YAML::Node& node) {
    if (!node.IsDefined()) {
        return std::nullopt;
    }
    // Checked before IsScalar because a null node is not a scalar, so a key written as ~ reads as
    // "null".
    if (node.IsNull()) {
        return std::string("null");
    }
    return node.IsScalar() ? std::optional<std::string>(node.Scalar()) : std::nullopt;
}

std::optional<std::string> read_text(const YAML::Node& node, const std::string& path, YamlParser& parser) {
    if (!node.IsDefined()) {
        return std::nullopt;
    }
    // Absence was ruled out above, so nullopt here means a sequence or a map.
    std::optional<std::string> text = text_of(node);
    if (!text) {
        parser.report_type_mismatch(path, "string", node);
    }
    return text;
}

std::optional<std::string> read_key(const YAML::Node& key, const std::string& map_path, YamlParser& parser) {
    std::optional<std::string> text = text_of(key);
    if (!text) {
        // A key has no path of its own, so the mismatch is filed under the mapping that holds it.
        parser.report_type_mismatch(map_path, "string key", key);
    }
    return text;
}

double read_number(const YAML::Node& node, const std::string& path, YamlParser& parser) {
    if (!node.IsDefined()) {
        return 0.0;
    }
    if (const std::optional<double> number = yaml_number(node)) {
        return *number;
    }
    parser.report_type_mismatch(path, "number", node);
    return 0.0;
}

std::vector<double> read_number_list(const YAML::Node& node, const std::string& path, YamlParser& parser) {
    std::vector<double> values;
    if (!node.IsDefined()) {
        return values;
    }
    if (!node.IsSequence()) {
        parser.report_type_mismatch(path, "sequence", node);
        return values;
    }
    values.reserve(node.size());
    for (std::size_t i = 0; i < node.size(); ++i) {
        // For path "r.values", the third entry is checked as "r.values[2]"; an unreadable entry
        // still pushes 0.0, so later entries keep their indices.
        values.push_back(read_number(node[i], path + "[" + std::to_string(i) + "]", parser));
    }
    return values;
}

std::string compact_token(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const char lower = ascii_lower(c);
        // Dropping everything but letters and digits makes "Set-Reset" and "SET_RESET" both
        // "setreset".
        if (is_ascii_lower(lower) || is_ascii_digit(lower)) {
            out.push_back(lower);
        }
    }
    return out;
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

// substr clamps to the text's length, so a prefix longer than the text compares unequal, and an
// empty prefix always matches.
bool has_prefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace tarvex::v1::parser
