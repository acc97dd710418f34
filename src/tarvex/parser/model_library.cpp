#include "tarvex/parser/model_library.hpp"

#include "tarvex/parser/yaml_parser.hpp"

namespace tarvex::v1::parser {

namespace {

// Anchors and aliases can make a mapping contain itself, or share one submap under many
// keys; these bounds keep such documents from recursing forever or exponentially. Past
// them the override replaces the base, as for non-mapping values. Real netlists merge a
// handful of nested mappings a few levels deep.
constexpr int max_merge_depth = 32;
constexpr int max_nested_merges = 256;

YAML::Node copy_of(const YAML::Node& node) { return node.IsDefined() ? YAML::Clone(node) : node; }

YAML::Node merge_maps(const YAML::Node& base, const YAML::Node& override_node, int depth, int& merges_left) {
    if (!base.IsDefined()) {
        return override_node;
    }
    if (!override_node.IsDefined()) {
        return base;
    }
    if (!base.IsMap() || !override_node.IsMap()) {
        return override_node;
    }
    YAML::Node merged(YAML::NodeType::Map);
    const YAML::Node& lookup = merged;
    for (const auto& entry : base) {
        merged[entry.first.as<std::string>()] = entry.second;
    }
    for (const auto& entry : override_node) {
        const std::string key = entry.first.as<std::string>();
        const YAML::Node held = lookup[key];
        if (held.IsDefined() && held.IsMap() && entry.second.IsMap() && depth < max_merge_depth &&
            merges_left > 0) {
            --merges_left;
            merged[key] = merge_maps(held, entry.second, depth + 1, merges_left);
        } else {
            merged[key] = entry.second;
        }
    }
    return merged;
}

}  // namespace

YAML::Node merge_yaml_maps(const YAML::Node& base, const YAML::Node& override_node) {
    // Merging copies keeps the result apart from both inputs, so a cached model never
    // changes through a component built from it. yaml-cpp pools the nodes of a document:
    // copies also keep each merge from absorbing the whole netlist's pool, which would
    // make every component cost as much as the document.
    int merges_left = max_nested_merges;
    return merge_maps(copy_of(base), copy_of(override_node), 0, merges_left);
}

void ModelLibrary::read_section(const YAML::Node& section, YamlParser& parser) {
    if (!section.IsMap()) {
        parser.push_uncoded_error("models must be a map");
        return;
    }
    for (const auto& entry : section) {
        std::string name = entry.first.as<std::string>();
        raw_models.erase(name);  // a later model of the same name replaces an earlier one
        raw_models.emplace(std::move(name), entry.second);
    }
}

std::optional<YAML::Node> ModelLibrary::resolve_model(const std::string& name,
                                                      std::unordered_set<std::string>& in_progress,
                                                      YamlParser& parser) {
    if (auto cached = resolved_models.find(name); cached != resolved_models.end()) {
        return cached->second;
    }
    const auto raw = raw_models.find(name);
    if (raw == raw_models.end()) {
        return std::nullopt;
    }
    if (in_progress.count(name) != 0) {
        parser.push_uncoded_error("Cyclic model inheritance for model: " + name);
        return std::nullopt;
    }
    in_progress.insert(name);
    const YAML::Node& own = raw->second;
    const YAML::Node extends = own["extends"];
    std::optional<YAML::Node> parent;
    if (extends.IsDefined()) {
        parent = resolve_model(extends.as<std::string>(), in_progress, parser);
    }
    const YAML::Node model = parent ? merge_yaml_maps(*parent, own) : own;
    in_progress.erase(name);
    resolved_models.emplace(name, model);
    return model;
}

}  // namespace tarvex::v1::parser
