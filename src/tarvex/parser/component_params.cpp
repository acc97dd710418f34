#include "tarvex/parser/component_params.hpp"

#include <cmath>

#include "tarvex/parser/diagnostic_codes.hpp"
#include "tarvex/parser/value_readers.hpp"

namespace tarvex::v1::parser {

YAML::Node find_component_param(const ComponentContext& component, const std::string& key) {
    auto lookup = [&](const std::string& name) -> YAML::Node {
        for (const YAML::Node* scope : {&component.node, &component.params}) {
            if (!scope->IsDefined() || !scope->IsMap()) {
                continue;
            }
            YAML::Node value = find_key(*scope, name);
            if (value.IsDefined() && !value.IsNull()) {
                return value;
            }
        }
        return YAML::Node(YAML::NodeType::Undefined);
    };
    YAML::Node found = lookup(key);
    if (found.IsDefined()) {
        return found;
    }
    if (key == "lambda") {
        return lookup("lambda_");
    }
    if (key == "target_component") {
        return lookup("target_device");
    }
    return found;
}

std::optional<double> ComponentParams::number(const std::string& key) const { return number(key, key); }

YAML::Node ComponentParams::find(const std::string& key, const std::string& alternative) const {
    const YAML::Node own = find(key);
    return own.IsDefined() ? own : find(alternative);
}

std::optional<double> ComponentParams::number(const std::string& key, const std::string& alternative) const {
    const YAML::Node value = find(key, alternative);
    if (!value.IsDefined()) {
        return std::nullopt;
    }
    return number_at(value, path(key));
}

double ComponentParams::number_at(const YAML::Node& value, const std::string& path) const {
    const double number = read_number(value, path, parser);
    if (!std::isfinite(number)) {
        parser.push_error(diagnostic_code::param_invalid, path + " must be finite");
        throw ComponentRejected{};
    }
    return number;
}

std::optional<double> ComponentParams::number_as_written(const std::string& key,
                                                         const std::string& alternative) const {
    const YAML::Node value = find(key, alternative);
    if (!value.IsDefined()) {
        return std::nullopt;
    }
    return read_number(value, path(key), parser);
}

}  // namespace tarvex::v1::parser
