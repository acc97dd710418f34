#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "tarvex/core/circuit.hpp"
#include "tarvex/parser/model_library.hpp"
#include "tarvex/parser/netlist_document.hpp"
#include "tarvex/parser/yaml_parser.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1::parser {

// Sink values fixed by the first enabled, valid thermal block that names a shared sink;
// every later member must repeat them.
struct SharedSink {
    double rth = 0.0;
    double cth = 0.0;
};

// What one parse_yaml call works on; discarded when the call returns.
struct ParseSession {
    YamlParser& parser;
    Circuit& circuit;
    SimulationOptions& options;
    ModelLibrary models;
    std::unordered_map<std::string, SharedSink> shared_sinks;  // by shared-sink id
};

// A component once its type, name and nodes are known.
struct ComponentContext {
    YAML::Node node;    // the component merged over its model
    YAML::Node params;  // its `params` mapping; undefined when absent or not a mapping
    std::string name;
    std::string type;          // canonical type
    std::string written_type;  // the `type` text as written, compacted
    std::vector<std::string> node_names;
    std::vector<int> nodes;  // circuit indices, one per node name
};

// The first of the component's own key and its `params` key that is defined and not
// null; `lambda` also tries `lambda_` and `target_component` also tries `target_device`.
// An undefined node when the parameter is absent.
YAML::Node find_component_param(const ComponentContext& component, const std::string& key);

// A warning when the component names its target under two keys with different names, of
// which the later is ignored (target_keys, ignored_target).
void warn_ignored_target(ParseSession& session, const ComponentContext& component);

// Where a diagnostic places an item of the components list and what it holds: the item's
// own name, or its place in the list when it has no usable name.
std::string component_path(const YAML::Node& item, std::size_t index);

// Phases of parse_yaml after the schema and version checks, in the order they run.
void parse_simulation_section(ParseSession& session, const YAML::Node& section);
void parse_components(ParseSession& session, const YAML::Node& components);
// One item of the components list, at its index in the list.
void parse_component(ParseSession& session, const YAML::Node& item, std::size_t index);
// An item written as a plain two-terminal component, parsed from its texts as parse_component
// parses it when nothing needs a diagnostic; false, with nothing added, otherwise.
bool parse_plain_two_terminal(ParseSession& session, const NetlistDocument::TwoTerminalText& text);

// Once every component is built (a switch may be declared after what drives it): an error
// for each fault of virtual_component_faults, which the run would refuse: a target that
// names no switch, a switch set by two drivers, a source that cannot drive one, a probe
// or a duty channel that names nothing, a surrogate's number that is not finite, a
// component named like the loss or temperature channel of a device declared after it.
void check_virtual_components(ParseSession& session);

// Per-component blocks written into the run options, read before the component is built.
void read_loss_block(ParseSession& session, const ComponentContext& component, const YAML::Node& block);
void read_thermal_block(ParseSession& session, const ComponentContext& component, const YAML::Node& block);

struct ComponentBuilder {
    std::string_view type;  // canonical
    void (*build)(ParseSession&, const ComponentContext&);
};

// Runs the builder of the component's canonical type; false when the table has none.
bool run_component_builder(std::span<const ComponentBuilder> builders, ParseSession& session,
                           const ComponentContext& component);

// Builders by canonical type; build_device and build_surrogate return false for a type
// they do not build.
bool build_device(ParseSession& session, const ComponentContext& component);
// A resistor, capacitor or inductor given by its name, two node names and the text of its
// value and nothing else: added with its nodes as build_device adds it when the value reads
// without a diagnostic. False, with nothing added, for anything else.
bool build_plain_two_terminal(ParseSession& session, const std::string& type, const std::string& name,
                              const std::string& node1, const std::string& node2, const std::string& value);
// Runs build, turning what a builder refuses into the component's diagnostic.
void build_guarded(ParseSession& session, const std::string& name, const std::function<void()>& build);
bool build_surrogate(ParseSession& session, const ComponentContext& component);
void build_virtual_component(ParseSession& session, const ComponentContext& component);

// Registers a virtual component of the component's type and name over all its nodes.
void register_virtual_component(ParseSession& session, const ComponentContext& component,
                                std::unordered_map<std::string, double> numeric_params,
                                std::unordered_map<std::string, std::string> metadata);

}  // namespace tarvex::v1::parser
