/*
 * Reads numbers from YAML nodes and from stored text with parse_si_number; an element that cannot
 * be read becomes NaN so the other values keep their positions. A bracketed list of plain tokens
 * is split at commas without parsing YAML, and any other text goes through YAML::Load, whose
 * errors give nullopt.
 */
#include "tarvex/core/yaml_numbers.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "tarvex/core/si_number.hpp"

namespace tarvex::v1 {

// An undefined node or a sequence or map gives nullopt, an explicit null gives 0.0, and a scalar
// gives nullopt when parse_si_number refuses it with invalid_argument; any other exception
// propagates.
std::optional<double> yaml_number(const YAML::Node& node) {
    if (!node.IsDefined()) {
        return std::nullopt;
    }
    if (node.IsNull()) {
        return 0.0;
    }
    if (!node.IsScalar()) {
        return std::nullopt;
    }
    try {
        return parse_si_number(node.Scalar());
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// An undefined node or a map gives an empty list, and a single scalar a one-element list.
std::vector<double> yaml_number_list(const YAML::Node& node) {
    constexpr double unread = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> values;
    if (node.IsDefined() && node.IsSequence()) {
        values.reserve(node.size());
        for (const YAML::Node& element : node) {
            values.push_back(yaml_number(element).value_or(unread));
        }
    } else if (node.IsDefined() && node.IsScalar()) {
        values.push_back(yaml_number(node).value_or(unread));
    }
    return values;
}

namespace {

bool yaml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && yaml_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && yaml_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A plain scalar the YAML parse gives as the same text, and which it takes for no null:
// letters, digits, signs and points only, no lone "-" (an entry indicator there).
bool plain_number_text(std::string_view token) {
    const bool characters = std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
               c == '.';
    });
    // The null spellings are refused here because YAML would read them as null, which yaml_number
    // turns into 0.0, so the YAML path must decide them.
    return characters && !token.empty() && token != "-" && token != "null" && token != "Null" && token != "NULL";
}

}  // namespace

std::optional<std::vector<double>> plain_number_list(std::string_view text) {
    text = trimmed(text);
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
        return std::nullopt;
    }
    const std::string_view inner = trimmed(text.substr(1, text.size() - 2));
    constexpr double unread = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> values;
    if (inner.empty()) {
        return values;
    }
    values.reserve(static_cast<std::size_t>(std::count(inner.begin(), inner.end(), ',')) + 1);
    std::string scalar;
    std::size_t from = 0;
    while (true) {
        const std::size_t comma = inner.find(',', from);
        const std::string_view token =
            trimmed(inner.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        // One token of another kind fails the whole list, including an empty token as in "[1,,2]",
        // which sends stored_number_list on to the YAML parse.
        if (!plain_number_text(token)) {
            return std::nullopt;
        }
        scalar.assign(token);
        try {
            values.push_back(parse_si_number(scalar));
        } catch (const std::invalid_argument&) {
            // A token made of allowed characters that still does not parse, such as "abc", keeps
            // its place as NaN.
            values.push_back(unread);
        }
        if (comma == std::string_view::npos) {
            return values;
        }
        from = comma + 1;
    }
}

// "[1, 2]" takes the plain path and gives {1, 2}; unbracketed text such as "3" is loaded as YAML
// and gives {3}; text that fails to load, or a null pointer, gives nullopt.
std::optional<std::vector<double>> stored_number_list(const std::string* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    if (auto plain = plain_number_list(*text)) {
        return plain;
    }
    if (auto document = load_yaml_text(text)) {
        return yaml_number_list(*document);
    }
    return std::nullopt;
}

std::optional<YAML::Node> load_yaml_text(const std::string* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    try {
        // Only YAML::Exception is turned into nullopt.
        return YAML::Load(*text);
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
}

}  // namespace tarvex::v1
