#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace YAML {
class Node;
}

namespace tarvex::v1::parser {

// A netlist read with libyaml into one compact tree, from which yaml-cpp nodes are made a
// section or a component at a time. A yaml-cpp tree of a whole large netlist is slow to scan
// and build and holds hundreds of bytes per value; this way the parse of each component
// sees the same yaml-cpp node it would have seen, and no more than one component's nodes
// exist at once.
//
// The tree keeps only what yaml-cpp reads the same way: a single document whose root is a
// mapping, of mappings with distinct single-line scalar keys, sequences and single-line
// plain or quoted scalars without escapes, nested at most max_depth levels, in ASCII text
// without tabs or lone carriage returns. Anything else, invalid YAML included, is left to
// yaml-cpp: read() returns nullopt.
class NetlistDocument {
public:
    static constexpr int max_depth = 64;

    static std::optional<NetlistDocument> read(const std::string& text);

    // The root mapping as a yaml-cpp node, the value of `skipped_key` left as a null (its
    // items are taken one by one instead).
    YAML::Node root(std::string_view skipped_key) const;
    // The value of a root key; an undefined node when the key is absent.
    YAML::Node value(std::string_view key) const;
    // A mapping of exactly the keys type, name, nodes and value, each a non-null scalar but
    // nodes, a sequence of two non-null scalars: how most of a large netlist is written.
    struct TwoTerminalText {
        std::string_view type;
        std::string_view name;
        std::string_view node1;
        std::string_view node2;
        std::string_view value;
    };

    // One item of a sequence, made into a yaml-cpp node only when asked.
    class Item {
    public:
        YAML::Node node() const;
        std::optional<TwoTerminalText> two_terminal() const;

    private:
        friend class NetlistDocument;
        Item(const NetlistDocument& document, std::uint32_t index) : document(document), index(index) {}
        const NetlistDocument& document;
        std::uint32_t index;
    };

    // Calls visit with each item of a root key's value and its index when the value is a
    // sequence; false when it is not.
    bool for_each_item(std::string_view key, const std::function<void(const Item&, std::size_t)>& visit) const;

private:
    enum class Kind : std::uint8_t { Null, Scalar, Sequence, Map };

    // Nodes in document order; a collection's children follow it, each child's subtree
    // ending where the next child starts.
    struct Entry {
        Kind kind = Kind::Null;
        bool flow = false;    // a flow collection
        bool quoted = false;  // a quoted scalar
        std::uint32_t end = 0;      // one past the last entry of this subtree
        std::uint32_t children = 0;  // entries of a sequence, keys and values of a mapping
        std::uint32_t text = 0;      // scalar text in the arena
        std::uint32_t length = 0;
    };

    std::string_view text_of(const Entry& entry) const { return {arena.data() + entry.text, entry.length}; }
    // Index of the value of a root key, or 0 (the root itself) when the key is absent.
    std::uint32_t find_root_value(std::string_view key) const;
    YAML::Node make_node(std::uint32_t index) const;

    std::vector<Entry> entries;
    std::string arena;

    friend class NetlistDocumentBuilder;
};

}  // namespace tarvex::v1::parser
