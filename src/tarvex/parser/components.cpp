#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarvex/core/channel_names.hpp"
#include "tarvex/parser/component_params.hpp"
#include "tarvex/parser/component_types.hpp"
#include "tarvex/parser/diagnostic_codes.hpp"
#include "tarvex/parser/netlist_document.hpp"
#include "tarvex/parser/parse_session.hpp"
#include "tarvex/parser/value_readers.hpp"
#include "tarvex/parser/yaml_depth.hpp"

namespace tarvex::v1::parser {

namespace {

const std::string missing_type_or_name = "Component missing type or name";

// nullopt when the item is skipped; the used model's `extends` is a model key and does
// not reach the component.
std::optional<YAML::Node> merge_with_model(ParseSession& session, const YAML::Node& item, std::size_t index) {
    // The merge copies and the virtual components write out what the item holds, both
    // recursing once per level.
    if (nests_deeper_than(item, max_yaml_depth)) {
        session.parser.push_uncoded_error(nesting_too_deep_message(component_path(item, index)));
        return std::nullopt;
    }
    const YAML::Node use = find_key(item, "use");
    if (!use.IsDefined()) {
        return item;
    }
    const std::optional<std::string> used = read_text(use, component_path(item, index) + ".use", session.parser);
    if (!used) {
        return std::nullopt;
    }
    const std::string& model_name = *used;
    std::unordered_set<std::string> in_progress;
    const ModelLibrary::Resolved resolved = session.models.resolve_model(model_name, in_progress, session.parser);
    if (resolved.nests_too_deep) {
        session.parser.push_uncoded_error(nesting_too_deep_message(component_path(item, index)));
        return std::nullopt;
    }
    if (!resolved.model) {
        session.parser.push_uncoded_error("Unknown model: " + model_name);
        return std::nullopt;
    }
    if (!resolved.model->IsMap()) {
        return std::nullopt;  // reported when the model was resolved
    }
    YAML::Node merged = merge_yaml_maps(*resolved.model, item);
    if (merged.IsMap() && !find_key(item, "extends").IsDefined()) {
        merged.remove("extends");
    }
    return merged;
}

std::vector<std::string> read_node_names(ParseSession& session, const YAML::Node& nodes, const std::string& name) {
    std::vector<std::string> names;
    if (!nodes.IsSequence()) {
        session.parser.report_type_mismatch(name + ".nodes", "sequence", nodes);
        return names;
    }
    names.reserve(nodes.size());
    for (const auto& entry : nodes) {
        const std::string path = name + ".nodes[" + std::to_string(names.size()) + "]";
        std::optional<std::string> node_name = read_text(entry, path, session.parser);
        if (!node_name) {
            return {};
        }
        // A node named by nothing cannot be written again to connect to it.
        if (node_name->empty()) {
            session.parser.push_error(diagnostic_code::param_invalid, path + " must be a non-empty node name");
            return {};
        }
        names.push_back(std::move(*node_name));
    }
    return names;
}

bool check_pin_count(ParseSession& session, const std::string& type, const std::vector<std::string>& node_names,
                     const std::string& name) {
    const PinRange range = component_pin_counts().at(type);
    const int count = static_cast<int>(node_names.size());
    const bool too_many = range.max != PinRange::open_max && count > range.max;
    if (count >= range.min && !too_many) {
        return true;
    }
    session.parser.push_error(diagnostic_code::pin_count, "Invalid pin count for '" + name + "' (" + type +
                                                              "): got " + std::to_string(count) + ", expected " +
                                                              pin_range_text(range));
    return false;
}

// A key of params that is a list or a mapping names no parameter: nothing could read the
// value it holds. (The component's own keys are checked against the allowed keys.)
void report_unreadable_param_keys(YamlParser& parser, const YAML::Node& params, const std::string& path) {
    if (!params.IsDefined() || !params.IsMap()) {
        return;
    }
    for (const auto& entry : params) {
        read_key(entry.first, path, parser);
    }
}

// A component whose builder registers a virtual component under its name: a virtual type,
// or a surrogate whose controller writes channels of its own.
bool registers_virtual_component(const std::string& type) {
    return virtual_component_types().count(type) != 0 || !written_name_suffixes(type).empty();
}

void build_component(ParseSession& session, const ComponentContext& component) {
    // Refused before any of its devices is built.
    if (registers_virtual_component(component.type)) {
        if (std::optional<std::string> clash = channel_name_clash(session.circuit, component.type, component.name)) {
            session.parser.push_error(diagnostic_code::param_invalid, std::move(*clash));
            return;
        }
    }
    build_guarded(session, component.name, [&] {
        if (build_device(session, component) || build_surrogate(session, component)) {
            return;
        }
        if (virtual_component_types().count(component.type) != 0) {
            build_virtual_component(session, component);
        }
    });
}

}  // namespace

std::string component_path(const YAML::Node& item, std::size_t index) {
    if (item.IsMap()) {
        if (const YAML::Node name = find_key(item, "name");
            name.IsDefined() && name.IsScalar() && !name.Scalar().empty()) {
            return name.Scalar();
        }
    }
    return "components[" + std::to_string(index) + "]";
}

void build_guarded(ParseSession& session, const std::string& name, const std::function<void()>& build) {
    // Node indices come from add_node, so a builder has nothing to refuse; should one
    // refuse all the same, the netlist gets an error rather than the caller an exception.
    try {
        build();
    } catch (const ComponentRejected&) {
        // Reported where the value was read.
    } catch (const std::logic_error& e) {
        // std::invalid_argument and std::out_of_range of the builders; yaml-cpp's own
        // exceptions are runtime errors and pass on.
        session.parser.push_error(diagnostic_code::param_invalid, "Cannot build component '" + name + "': " + e.what());
    }
}

bool parse_plain_two_terminal(ParseSession& session, const NetlistDocument::TwoTerminalText& text) {
    const auto& aliases = component_type_aliases();
    const auto canonical = aliases.find(compact_token(text.type));
    if (canonical == aliases.end() || text.name.empty()) {
        return false;
    }
    const PinRange range = component_pin_counts().at(canonical->second);
    if (range.min > 2 || (range.max != PinRange::open_max && range.max < 2)) {
        return false;
    }
    return build_plain_two_terminal(session, canonical->second, std::string(text.name), std::string(text.node1),
                                    std::string(text.node2), std::string(text.value));
}

void parse_component(ParseSession& session, const YAML::Node& item, std::size_t index) {
    YamlParser& parser = session.parser;
    if (item.IsScalar()) {
        parser.report_type_mismatch(component_path(item, index), "map", item);
        return;
    }
    const std::optional<YAML::Node> merged = merge_with_model(session, item, index);
    if (!merged) {
        return;
    }
    const YAML::Node& node = *merged;
    parser.check_unknown_fields(node, allowed_component_keys(), component_path(node, index));

    const YAML::Node type_node = find_key(node, "type");
    const YAML::Node name_node = find_key(node, "name");
    if (!type_node.IsDefined() || !name_node.IsDefined()) {
        parser.push_uncoded_error(missing_type_or_name);
        return;
    }
    const std::optional<std::string> type_text = read_text(type_node, component_path(node, index) + ".type", parser);
    if (!type_text) {
        return;
    }
    const std::string& written_type = *type_text;
    std::string compact_type = compact_token(written_type);
    const auto& aliases = component_type_aliases();
    const auto canonical = aliases.find(compact_type);
    if (canonical == aliases.end()) {
        parser.push_error(diagnostic_code::component_unsupported, "Unsupported component type: " + written_type);
        return;
    }
    std::optional<std::string> name_text = read_text(name_node, component_path(node, index) + ".name", parser);
    if (!name_text) {
        return;
    }
    std::string name = std::move(*name_text);
    // An unnamed component could be neither looked up nor bound to a driver.
    if (name.empty()) {
        parser.push_uncoded_error(missing_type_or_name);
        return;
    }

    const YAML::Node nodes_node = find_key(node, "nodes");
    if (!nodes_node.IsDefined()) {
        parser.push_error(diagnostic_code::pin_count, "Component missing nodes: " + name);
        return;
    }
    // An empty list is skipped, as no component at all; a warning says so.
    if (nodes_node.IsSequence() && nodes_node.size() == 0) {
        parser.push_warning(diagnostic_code::parameter_meaning,
                            "Component '" + name + "' has an empty node list and is not built");
        return;
    }
    std::vector<std::string> node_names = read_node_names(session, nodes_node, name);
    if (node_names.empty() || !check_pin_count(session, canonical->second, node_names, name)) {
        return;
    }

    const YAML::Node params = find_key(node, "params");
    report_unreadable_param_keys(parser, params, name + ".params");
    ComponentContext component{
        node,
        params.IsDefined() && params.IsMap() ? params : YAML::Node(YAML::NodeType::Undefined),
        std::move(name),
        canonical->second,
        std::move(compact_type),
        std::move(node_names),
        {},
    };
    component.nodes.reserve(component.node_names.size());
    for (const std::string& node_name : component.node_names) {
        component.nodes.push_back(session.circuit.add_node(node_name));
    }

    if (const YAML::Node loss = find_key(node, "loss"); loss.IsDefined()) {
        read_loss_block(session, component, loss);
    }
    if (const YAML::Node thermal = find_key(node, "thermal"); thermal.IsDefined()) {
        read_thermal_block(session, component, thermal);
    }
    build_component(session, component);
}

bool run_component_builder(std::span<const ComponentBuilder> builders, ParseSession& session,
                           const ComponentContext& component) {
    for (const ComponentBuilder& builder : builders) {
        if (builder.type == component.type) {
            builder.build(session, component);
            return true;
        }
    }
    return false;
}

void parse_components(ParseSession& session, const YAML::Node& components) {
    if (!components.IsDefined() || !components.IsSequence()) {
        session.parser.push_uncoded_error("Missing or invalid components list");
        return;
    }
    std::size_t index = 0;
    for (const auto& item : components) {
        parse_component(session, item, index++);
    }
}

}  // namespace tarvex::v1::parser
