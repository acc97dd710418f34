#include "tarvex/parser/duplicate_keys.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "tarvex/parser/diagnostic_codes.hpp"
#include "tarvex/parser/parse_session.hpp"
#include "tarvex/parser/value_readers.hpp"
#include "tarvex/parser/yaml_node_index.hpp"
#include "tarvex/parser/yaml_parser.hpp"

namespace tarvex::v1::parser {

namespace {

// How a collection is named from the one that holds it: the root's own keys sit at
// "root.key", the sections below them start their paths afresh ("simulation.newton"), an
// item of the components list is its component, a list entry is "[i]".
enum class Place { root, section, component, entry, key };

// A collection on the path being walked, with the place of the next child to visit.
struct Frame {
    YAML::Node node;  // a mapping or a list
    Place place = Place::root;
    YAML::Node key;  // for a section or a key
    std::size_t index = 0;  // for a component or a list entry
    YAML::const_iterator next;
    YAML::const_iterator end;
    std::size_t position = 0;
};

bool is_collection(const YAML::Node& node) { return node.IsDefined() && (node.IsMap() || node.IsSequence()); }

Frame open_frame(const YAML::Node& node, Place place, const YAML::Node& key, std::size_t index) {
    Frame frame{node, place, key, index, {}, {}, 0};
    const YAML::Node& walked = frame.node;
    frame.next = walked.begin();
    frame.end = walked.end();
    return frame;
}

// Built only for a mapping that has a repeated key.
std::string path_of(const std::vector<Frame>& stack) {
    std::string path;
    for (const Frame& frame : stack) {
        switch (frame.place) {
            case Place::root:
                path = "root";
                break;
            case Place::section:
                path = text_of(frame.key).value_or("");
                break;
            case Place::component:
                path = component_path(frame.node, frame.index);
                break;
            case Place::entry:
                path += '[';
                path += std::to_string(frame.index);
                path += ']';
                break;
            case Place::key:
                path += '.';
                path += text_of(frame.key).value_or("");
                break;
        }
    }
    return path;
}

// The mapping on top of the stack.
void report_repeats(const std::vector<Frame>& stack, YamlParser& parser) {
    std::unordered_map<std::string, int> counts;
    std::optional<std::string> path;
    const YAML::Node& map = stack.back().node;
    for (const auto& entry : map) {
        const std::optional<std::string> key = text_of(entry.first);
        // Reported once however often it repeats.
        if (!key || ++counts[*key] != 2) {
            continue;
        }
        if (!path) {
            path = path_of(stack);
        }
        parser.push_error(diagnostic_code::duplicate_key, "Duplicate key at '" + *path + "." + *key + "'");
    }
}

}  // namespace

void report_duplicate_keys(const YAML::Node& root, YamlParser& parser) {
    if (!is_collection(root)) {
        return;
    }
    // Depth first and in document order, so that a node met again through an alias is
    // walked and named where it was written first.
    NodeIndex<bool> walked;
    std::vector<Frame> stack;
    const auto enter = [&](const YAML::Node& node, Place place, const YAML::Node& key, std::size_t index) {
        walked.insert(node, true);
        stack.push_back(open_frame(node, place, key, index));
        if (node.IsMap()) {
            report_repeats(stack, parser);
        }
    };
    enter(root, Place::root, YAML::Node(), 0);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.end) {
            stack.pop_back();
            continue;
        }
        const bool map = top.node.IsMap();
        const YAML::Node key = map ? YAML::Node(top.next->first) : YAML::Node();
        const YAML::Node value = map ? YAML::Node(top.next->second) : YAML::Node(*top.next);
        const std::size_t index = top.position;
        ++top.next;
        ++top.position;
        // A list or a mapping used as a key is reported where the key is read.
        if (!is_collection(value) || (map && !text_of(key)) || walked.find(value) != nullptr) {
            continue;
        }
        Place place = Place::entry;
        if (map) {
            place = top.place == Place::root ? Place::section : Place::key;
        } else if (top.place == Place::section && text_of(top.key) == "components") {
            place = Place::component;
        }
        enter(value, place, key, index);
    }
}

}  // namespace tarvex::v1::parser
