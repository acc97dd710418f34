#pragma once

#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "tarvex/parser/parse_session.hpp"

namespace tarvex::v1::parser {

// Thrown by ComponentParams once it has reported a value the component cannot be built
// with; the builder is left before it adds anything, and nothing more is reported.
struct ComponentRejected {};

// Numbers of one component, looked up with find_component_param and read with
// read_number; problems are reported at the component name + "." + a path key. A number
// that is not finite is reported there as an invalid parameter and rejects the component.
class ComponentParams {
public:
    ComponentParams(YamlParser& parser, const ComponentContext& component) : parser(parser), component(component) {}

    YAML::Node find(const std::string& key) const { return find_component_param(component, key); }
    // key, else alternative.
    YAML::Node find(const std::string& key, const std::string& alternative) const;
    bool has(const std::string& key) const { return find(key).IsDefined(); }
    std::string path(const std::string& key) const { return component.name + "." + key; }

    // nullopt when the parameter is absent.
    std::optional<double> number(const std::string& key) const;
    // key, else alternative; problems are reported at key either way.
    std::optional<double> number(const std::string& key, const std::string& alternative) const;
    double number_or(const std::string& key, double fallback) const { return number(key).value_or(fallback); }
    // A present node read at the given path.
    double number_at(const YAML::Node& value, const std::string& path) const;
    // As number(key, alternative), but a value that is not finite is returned for the
    // caller's own check.
    std::optional<double> number_as_written(const std::string& key, const std::string& alternative) const;

private:
    YamlParser& parser;
    const ComponentContext& component;
};

}  // namespace tarvex::v1::parser
