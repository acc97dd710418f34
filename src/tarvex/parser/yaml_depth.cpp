#include "tarvex/parser/yaml_depth.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "tarvex/parser/yaml_node_index.hpp"

namespace tarvex::v1::parser {

namespace {

bool is_collection(const YAML::Node& node) { return node.IsSequence() || node.IsMap(); }

// Levels of lists and mappings below and including each node met; in_progress while the
// node's own children are walked.
constexpr int in_progress = -1;
using Heights = NodeIndex<int>;

struct Frame {
    YAML::Node node;
    std::vector<YAML::Node> children;  // a mapping's keys and values alike
    std::size_t next = 0;
    int tallest_child = 0;
};

Frame open_frame(const YAML::Node& node) {
    Frame frame{node, {}, 0, 0};
    frame.children.reserve(node.IsMap() ? 2 * node.size() : node.size());
    for (const auto& entry : node) {
        if (node.IsMap()) {
            frame.children.push_back(entry.first);
            frame.children.push_back(entry.second);
        } else {
            frame.children.push_back(entry);
        }
    }
    return frame;
}

// Most nodes met are small trees, such as one component: walked plainly, within a budget
// that a node met again and again (aliases, a cycle) soon uses up, they need no identities.
// True when such a walk ends with every level within max_depth; false leaves the answer to
// the full walk.
bool small_tree_within(const YAML::Node& root, int max_depth) {
    constexpr int budget = 64;
    int visited = 0;
    std::vector<std::pair<YAML::Node, int>> stack{{root, 1}};
    while (!stack.empty()) {
        const auto [node, depth] = std::move(stack.back());
        stack.pop_back();
        if (depth > max_depth || ++visited > budget) {
            return false;
        }
        const auto push = [&](const YAML::Node& child) {
            if (is_collection(child)) {
                stack.emplace_back(child, depth + 1);
            }
        };
        const bool map = node.IsMap();
        for (const auto& entry : node) {
            if (map) {
                push(entry.first);
                push(entry.second);
            } else {
                push(entry);
            }
        }
    }
    return true;
}

}  // namespace

bool nests_deeper_than(const YAML::Node& root, int max_depth) {
    if (!root.IsDefined() || !is_collection(root) || small_tree_within(root, max_depth)) {
        return false;
    }
    Heights heights;
    std::vector<Frame> stack;
    auto open = [&](const YAML::Node& node) {
        heights.insert(node, in_progress);
        stack.push_back(open_frame(node));
        return static_cast<int>(stack.size()) > max_depth;
    };
    if (open(root)) {
        return true;
    }
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.children.size()) {
            const int height = top.tallest_child + 1;
            *heights.find(top.node) = height;
            stack.pop_back();
            if (!stack.empty()) {
                stack.back().tallest_child = std::max(stack.back().tallest_child, height);
            }
            continue;
        }
        const YAML::Node child = top.children[top.next++];
        if (!is_collection(child)) {
            continue;
        }
        if (const int* height = heights.find(child)) {
            // A node that contains itself is written as an alias by the copy and the
            // emitter alike, so the cycle adds no depth.
            if (*height == in_progress) {
                continue;
            }
            if (static_cast<int>(stack.size()) + *height > max_depth) {
                return true;
            }
            top.tallest_child = std::max(top.tallest_child, *height);
            continue;
        }
        if (open(child)) {
            return true;
        }
    }
    return false;
}

std::string nesting_too_deep_message(const std::string& path) {
    return "YAML parse error: nesting deeper than " + std::to_string(max_yaml_depth) + " levels at '" + path + "'";
}

}  // namespace tarvex::v1::parser
