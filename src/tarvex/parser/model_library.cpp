#include "tarvex/parser/model_library.hpp"

#include <utility>
#include <vector>

#include "tarvex/parser/value_readers.hpp"
#include "tarvex/parser/yaml_depth.hpp"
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
    // A key that is a list or a mapping matches no other: it is kept as it is, for the
    // component's own reading to report.
    for (const auto& entry : base) {
        if (const std::optional<std::string> key = text_of(entry.first)) {
            merged[*key] = entry.second;
        } else {
            merged.force_insert(entry.first, entry.second);
        }
    }
    for (const auto& entry : override_node) {
        const std::optional<std::string> text = text_of(entry.first);
        if (!text) {
            merged.force_insert(entry.first, entry.second);
            continue;
        }
        const std::string& key = *text;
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
        std::optional<std::string> name = read_key(entry.first, "models", parser);
        if (!name) {
            continue;
        }
        raw_models.erase(*name);  // a later model of the same name replaces an earlier one
        raw_models.emplace(std::move(*name), entry.second);
    }
}

bool ModelLibrary::nests_too_deep(const std::string& name, const YAML::Node& model) {
    const auto [checked, first_time] = too_deep_models.try_emplace(name, false);
    if (first_time) {
        checked->second = nests_deeper_than(model, max_yaml_depth);
    }
    return checked->second;
}

ModelLibrary::Resolved ModelLibrary::resolve_model(const std::string& name,
                                                   std::unordered_set<std::string>& in_progress,
                                                   YamlParser& parser) {
    // The `extends` chain is walked in a loop, not by recursion: the netlist sets its
    // length, and a long chain must not exhaust the stack. First collect the models still
    // to resolve, child first, up to a cached model, a missing parent or a cycle; then
    // merge them from the top down.
    std::vector<std::pair<std::string, const YAML::Node*>> chain;
    std::optional<YAML::Node> parent;
    std::string current = name;
    while (true) {
        if (const auto cached = resolved_models.find(current); cached != resolved_models.end()) {
            parent.emplace(cached->second);
            break;
        }
        const auto raw = raw_models.find(current);
        if (raw == raw_models.end()) {
            break;
        }
        if (in_progress.count(current) != 0) {
            parser.push_uncoded_error("Cyclic model inheritance for model: " + current);
            break;
        }
        // Looked up through a const node: a lookup on a mutable one would turn a model
        // that is a list or null into a mapping.
        const YAML::Node& own = raw->second;
        // A model is a set of keys; a number, a list, text or null would be dropped unseen.
        if (!own.IsMap()) {
            parser.report_type_mismatch("models." + current, "map", own);
        }
        // Checked before the merge below copies it.
        if (nests_too_deep(current, own)) {
            for (const auto& link : chain) {
                in_progress.erase(link.first);
            }
            return Resolved{std::nullopt, true};
        }
        in_progress.insert(current);
        chain.emplace_back(current, &own);
        const YAML::Node extends = find_key(own, "extends");
        if (!extends.IsDefined()) {
            break;
        }
        const std::optional<std::string> parent_name = read_text(extends, "models." + current + ".extends", parser);
        if (!parent_name) {
            break;
        }
        current = *parent_name;
    }
    // emplace, never assignment: assigning to a held node would rewrite the cached model.
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
        const YAML::Node& own = *link->second;
        const YAML::Node model = parent ? merge_yaml_maps(*parent, own) : own;
        in_progress.erase(link->first);
        resolved_models.emplace(link->first, model);
        parent.emplace(model);
    }
    return Resolved{parent, false};
}

}  // namespace tarvex::v1::parser
