#include "tarvex/core/yaml_numbers.hpp"

#include <limits>
#include <stdexcept>

#include "tarvex/core/si_number.hpp"

namespace tarvex::v1 {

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
