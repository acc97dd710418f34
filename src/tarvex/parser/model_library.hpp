#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <yaml-cpp/yaml.h>

namespace tarvex::v1::parser {

class YamlParser;

// Deep merge of two YAML mappings into a new mapping that shares no node with either
// input: the override's keys win, nested mappings merge key by key, lists and scalars of
// the override replace the base's whole. When either side is not a mapping the result
// is the override; an undefined side yields the other.
YAML::Node merge_yaml_maps(const YAML::Node& base, const YAML::Node& override_node);

// The `models` section of one parse: raw model nodes by name and the cache of models
// with their `extends` chains resolved.
class ModelLibrary {
public:
    void read_section(const YAML::Node& section, YamlParser& parser);

    struct Resolved {
        std::optional<YAML::Node> model;  // nullopt when the name is not a model, or nests too deep
        bool nests_too_deep = false;      // the model or one of its parents is nested too deeply to copy
    };

    // The model merged over its parents. A parent that does not exist, closes a cycle or is
    // not a mapping contributes nothing; a cycle, and a model that is not a mapping, are
    // reported once, when first resolved. A used model that is not a mapping comes back as
    // it is, for the component to be skipped.
    Resolved resolve_model(const std::string& name, std::unordered_set<std::string>& in_progress,
                           YamlParser& parser);

private:
    bool nests_too_deep(const std::string& name, const YAML::Node& model);

    // Nodes are only ever emplaced: assigning to a stored yaml-cpp node would rebind the
    // document node it refers to.
    std::unordered_map<std::string, YAML::Node> raw_models;
    std::unordered_map<std::string, YAML::Node> resolved_models;
    // Raw models already walked for their depth, and whether they nest too deeply.
    std::unordered_map<std::string, bool> too_deep_models;
};

}  // namespace tarvex::v1::parser
