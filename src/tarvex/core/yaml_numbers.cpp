#include "tarvex/core/yaml_numbers.hpp"

#include <charconv>
#include <limits>
#include <locale>
#include <sstream>
#include <system_error>

namespace tarvex::v1 {

namespace {

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool starts_with_hex_prefix(std::string_view text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// The reading of YAML::convert<double>, but in the classic locale: yaml-cpp streams in
// the global C++ locale, whose grouping rules on some hosts turn "1.500" into 1500.
bool decode_yaml_double(const std::string& text, double& value) {
    std::istringstream stream(text);
    stream.imbue(std::locale::classic());
    double read = 0.0;
    if ((stream >> std::noskipws >> read) && (stream >> std::ws).eof()) {
        value = read;
        return true;
    }
    if (YAML::conversion::IsInfinity(text)) {
        value = std::numeric_limits<double>::infinity();
        return true;
    }
    if (YAML::conversion::IsNegativeInfinity(text)) {
        value = -std::numeric_limits<double>::infinity();
        return true;
    }
    if (YAML::conversion::IsNaN(text)) {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return false;
}

}  // namespace

std::optional<double> parse_leading_double(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::string_view body = text.substr(i);
    // from_chars takes neither a sign here (already consumed) nor a second one.
    if (body.empty() || body[0] == '+' || body[0] == '-') {
        return std::nullopt;
    }
    double value = 0.0;
    std::from_chars_result result{};
    if (starts_with_hex_prefix(body)) {
        std::string_view digits = body.substr(2);
        if (!digits.empty() && digits[0] != '+' && digits[0] != '-') {
            result = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::hex);
            if (result.ec == std::errc{}) {
                return negative ? -value : value;
            }
            if (result.ec == std::errc::result_out_of_range) {
                return std::nullopt;
            }
        }
    }
    result = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (result.ec != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::pair<double, bool> yaml_to_double(const YAML::Node& node) {
    // Null, sequence and map nodes are not scalars.
    if (!node.IsDefined() || !node.IsScalar()) {
        return {0.0, false};
    }
    if (double value = 0.0; decode_yaml_double(node.Scalar(), value)) {
        return {value, true};
    }
    if (auto parsed = parse_leading_double(node.Scalar())) {
        return {*parsed, true};
    }
    return {0.0, false};
}

std::vector<double> yaml_to_double_vector(const YAML::Node& node) {
    std::vector<double> values;
    if (!node.IsDefined() || node.IsNull()) {
        return values;
    }
    if (node.IsSequence()) {
        values.reserve(node.size());
        for (const YAML::Node& element : node) {
            if (auto [value, ok] = yaml_to_double(element); ok) {
                values.push_back(value);
            }
        }
    } else if (node.IsScalar()) {
        if (auto [value, ok] = yaml_to_double(node); ok) {
            values.push_back(value);
        }
    }
    return values;
}

std::optional<YAML::Node> load_yaml_text(const std::string* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    try {
        return YAML::Load(*text);
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
}

}  // namespace tarvex::v1
