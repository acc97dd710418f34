#include "tarvex/parser/component_params.hpp"

#include "tarvex/parser/value_readers.hpp"

namespace tarvex::v1::parser {

YAML::Node find_component_param(const ComponentContext& component, const std::string& key) {
    auto lookup = [&](const std::string& name) -> YAML::Node {
        for (const YAML::Node* scope : {&component.node, &component.params}) {
            if (!scope->IsDefined() || !scope->IsMap()) {
                continue;
            }
            YAML::Node value = (*scope)[name];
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

std::optional<double> ComponentParams::number(const std::string& key, const std::string& alternative) const {
    const YAML::Node own = find(key);
    const YAML::Node value = own.IsDefined() ? own : find(alternative);
    if (!value.IsDefined()) {
        return std::nullopt;
    }
    return read_number(value, path(key), parser);
}

}  // namespace tarvex::v1::parser
