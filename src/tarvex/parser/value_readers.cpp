#include "tarvex/parser/value_readers.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#if defined(__APPLE__)
#include <xlocale.h>
#else
#include <locale.h>
#endif

#include <yaml-cpp/yaml.h>

#include "tarvex/parser/yaml_parser.hpp"

namespace tarvex::v1::parser {

namespace {

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// A netlist must read the same on every host, whatever locale the embedding process set.
locale_t c_numeric_locale() {
    static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

std::string_view trim_c_space(std::string_view text) {
    while (!text.empty() && is_c_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_c_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

struct SiPrefix {
    int exponent = 0;        // the prefix's power of ten
    std::size_t length = 0;  // characters of the suffix the prefix takes
};

// The letter alone decides the power of ten; the length covers the long word where it is
// written out, so that what follows it is the unit.
SiPrefix si_prefix(std::string_view suffix) {
    const std::string s = to_lower(suffix);
    const auto written = [&s](int exponent, std::string_view word, std::string_view short_form) {
        return SiPrefix{exponent, has_prefix(s, word) ? word.size() : short_form.size()};
    };
    if (has_prefix(s, "t")) {
        return written(12, "tera", "t");
    }
    if (has_prefix(s, "g")) {
        return written(9, "giga", "g");
    }
    if (has_prefix(s, "meg")) {
        return written(6, "mega", "meg");
    }
    if (has_prefix(suffix, "M")) {
        return {6, 1};
    }
    if (has_prefix(s, "k")) {
        return written(3, "kilo", "k");
    }
    if (has_prefix(s, "milli")) {
        return {-3, 5};
    }
    if (has_prefix(s, "u") || has_prefix(s, "micro")) {
        return written(-6, "micro", "u");
    }
    if (has_prefix(s, "n")) {
        return written(-9, "nano", "n");
    }
    if (has_prefix(s, "p")) {
        return written(-12, "pico", "p");
    }
    if (has_prefix(s, "f")) {
        return written(-15, "femto", "f");
    }
    if (has_prefix(s, "m")) {
        return {-3, 1};
    }
    return {};
}

// number (read from digits) times 10^exponent, rounded once: "100u" is the double nearest
// 1e-4, which 100 * 1e-6 is not. Plain decimal digits are read again with the exponent
// written after them; other forms (an exponent of their own, hex, inf) take the exact
// power of ten once.
double scaled_by_power_of_ten(std::string_view digits, double number, int exponent) {
    if (exponent == 0) {
        return number;
    }
    const bool plain = std::all_of(digits.begin(), digits.end(), [](char c) {
        return is_ascii_digit(c) || c == '.' || c == '+' || c == '-' || is_c_space(c);
    });
    if (plain) {
        const std::string text = std::string(digits) + "e" + std::to_string(exponent);
        char* end = nullptr;
        const locale_t locale = c_numeric_locale();
        const double value =
            locale != static_cast<locale_t>(0) ? strtod_l(text.c_str(), &end, locale) : std::strtod(text.c_str(), &end);
        if (end == text.c_str() + text.size()) {
            return value;
        }
    }
    double power = 1.0;
    for (int k = 0; k < std::abs(exponent); ++k) {
        power *= 10.0;  // exact up to 1e22
    }
    return exponent > 0 ? number * power : number / power;
}

// "1_000", "1,000", "1k5" and "1.5.3" would otherwise read as 1, 1, 1000 and 1.5: a unit is a word, so
// one that starts like more of the number means the number is written wrongly.
bool unit_continues_number(std::string_view unit) {
    unit = trim_c_space(unit);
    return !unit.empty() &&
           (unit.front() == '_' || unit.front() == '.' || unit.front() == ',' || is_ascii_digit(unit.front()));
}

}  // namespace

YAML::Node find_key(const YAML::Node& node, std::string_view key) {
    if (!node.IsDefined() || !node.IsMap()) {
        return YAML::Node(YAML::NodeType::Undefined);
    }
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
    if (node.IsNull()) {
        return std::string("null");
    }
    return node.IsScalar() ? std::optional<std::string>(node.Scalar()) : std::nullopt;
}

std::optional<std::string> read_text(const YAML::Node& node, const std::string& path, YamlParser& parser) {
    if (!node.IsDefined()) {
        return std::nullopt;
    }
    std::optional<std::string> text = text_of(node);
    if (!text) {
        parser.report_type_mismatch(path, "string", node);
    }
    return text;
}

std::optional<std::string> read_key(const YAML::Node& key, const std::string& map_path, YamlParser& parser) {
    std::optional<std::string> text = text_of(key);
    if (!text) {
        parser.report_type_mismatch(map_path, "string key", key);
    }
    return text;
}

double read_number(const YAML::Node& node, const std::string& path, YamlParser& parser) {
    if (!node.IsDefined() || node.IsNull()) {
        return 0.0;
    }
    if (node.IsScalar()) {
        try {
            return parse_si_number(node.Scalar());
        } catch (const std::invalid_argument&) {
        }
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
        values.push_back(read_number(node[i], path + "[" + std::to_string(i) + "]", parser));
    }
    return values;
}

double parse_si_number(const std::string& text) {
    if (text.empty()) {
        return 0.0;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    const locale_t locale = c_numeric_locale();
    // newlocale fails only when memory is exhausted; strtod is the closest stand-in then.
    const double number = locale != static_cast<locale_t>(0) ? strtod_l(begin, &end, locale) : std::strtod(begin, &end);
    if (end == begin) {
        throw std::invalid_argument("invalid numeric value");
    }
    const std::string_view suffix =
        trim_c_space(std::string_view(text).substr(static_cast<std::size_t>(end - begin)));
    if (suffix.empty()) {
        return number;
    }
    const SiPrefix prefix = si_prefix(suffix);
    if (unit_continues_number(suffix.substr(prefix.length))) {
        throw MalformedNumber("invalid numeric value");
    }
    return scaled_by_power_of_ten(std::string_view(begin, static_cast<std::size_t>(end - begin)), number,
                                  prefix.exponent);
}

std::string compact_token(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const char lower = ascii_lower(c);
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

bool has_prefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace tarvex::v1::parser
