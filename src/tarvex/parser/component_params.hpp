#pragma once

#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "tarvex/parser/parse_session.hpp"

namespace tarvex::v1::parser {

// Numbers of one component, looked up with find_component_param and read with
// read_number; problems are reported at the component name + "." + a path key.
class ComponentParams {
public:
    ComponentParams(YamlParser& parser, const ComponentContext& component) : parser(parser), component(component) {}

    YAML::Node find(const std::string& key) const { return find_component_param(component, key); }
    bool has(const std::string& key) const { return find(key).IsDefined(); }
    std::string path(const std::string& key) const { return component.name + "." + key; }

    // nullopt when the parameter is absent.
    std::optional<double> number(const std::string& key) const;
    // key, else alternative; problems are reported at key either way.
    std::optional<double> number(const std::string& key, const std::string& alternative) const;
    double number_or(const std::string& key, double fallback) const { return number(key).value_or(fallback); }

private:
    YamlParser& parser;
    const ComponentContext& component;
};

}  // namespace tarvex::v1::parser
