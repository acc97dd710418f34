#pragma once

#include <unordered_map>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace tarvex::v1::parser {

// A value per distinct node of a document, so that a walk that follows aliases meets each
// node once. yaml-cpp gives a node no identity to hash: its source position picks a bucket
// and Node::is finds it there. Only nodes read from a document are indexed, and those have
// distinct positions.
template <typename Value>
class NodeIndex {
public:
    Value* find(const YAML::Node& node) {
        const auto bucket = buckets.find(node.Mark().pos);
        if (bucket == buckets.end()) {
            return nullptr;
        }
        for (auto& [seen, value] : bucket->second) {
            if (seen.is(node)) {
                return &value;
            }
        }
        return nullptr;
    }
    void insert(const YAML::Node& node, Value value) {
        buckets[node.Mark().pos].emplace_back(node, std::move(value));
    }

private:
    std::unordered_map<int, std::vector<std::pair<YAML::Node, Value>>> buckets;
};

}  // namespace tarvex::v1::parser
