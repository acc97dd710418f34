/*
 * Reads a netlist text with libyaml's event parser into a flat list of entries plus one arena of
 * scalar text, and refuses any text that a yaml-cpp load might read differently; yaml-cpp nodes
 * are then built from the entries only when asked. NetlistDocument::read screens the raw text,
 * then NetlistDocumentBuilder takes the events in order. It appends one entry per scalar or
 * collection, keeps a stack of the collections still open, and fixes each collection's end when it
 * closes. Every later reader walks siblings by jumping from an entry to its end. In a mapping,
 * keys and values alternate, so a key's end is the index of its value and the value's end is the
 * index of the next key.
 */
#include "tarvex/parser/netlist_document.hpp"

#include <memory>
#include <unordered_set>

#include <yaml.h>
#include <yaml-cpp/yaml.h>

namespace tarvex::v1::parser {

namespace {

// yaml-cpp reads these plain scalars as null.
bool is_null_text(std::string_view text) {
    // A plain scalar equal to one of these becomes Kind::Null and stores no text. The empty case
    // is the scalar libyaml reports for a value left blank, as in "key:".
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Text whose characters every YAML reader takes alike: printable ASCII and line feeds, a
// carriage return only before a line feed.
bool plain_ascii(const std::string& text) {
    // Any other byte makes read() hand the whole text to yaml-cpp: a tab, any other control byte,
    // or any byte of 0x80 or above. For example, "a\r\nb" passes, while "a\rb" fails because that
    // carriage return is not followed by a line feed.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            continue;
        }
        if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            continue;
        }
        return false;
    }
    return true;
}

// Used as the unique_ptr deleter: it frees libyaml's internal parser state first, then the heap
// struct that new allocated.
struct ParserDeleter {
    void operator()(yaml_parser_t* parser) const {
        yaml_parser_delete(parser);
        delete parser;
    }
};

// Owns one event, so that its buffers are freed at the end of each loop iteration, early returns
// included.
struct Event {
    yaml_event_t event{};
    ~Event() { yaml_event_delete(&event); }
};

}  // namespace

// Fills one NetlistDocument from the events of one text. open_collections holds the entry indices
// of collections not yet closed, innermost last.
class NetlistDocumentBuilder {
public:
    NetlistDocumentBuilder(NetlistDocument& document, const std::string& text) : document(document), text(text) {}

    bool build() {
        std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t);
        if (yaml_parser_initialize(parser.get()) == 0) {
            // When initialization fails, the struct is released and deleted directly, so that
            // yaml_parser_delete never runs on state that was never set up.
            delete parser.release();
            return false;
        }
        // libyaml only borrows the input, which stays valid because the builder keeps a reference
        // to the caller's text for the whole build.
        yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
        int documents = 0;
        for (;;) {
            Event e;
            if (yaml_parser_parse(parser.get(), &e.event) == 0) {
                return false;
            }
            const yaml_event_t& event = e.event;
            switch (event.type) {
                case YAML_STREAM_END_EVENT:
                    // Success needs exactly one document whose first entry, the root, is a
                    // mapping. An empty stream, or a root that is a scalar or a sequence, returns
                    // false.
                    return documents == 1 && !document.entries.empty() &&
                           document.entries.front().kind == NetlistDocument::Kind::Map;
                case YAML_DOCUMENT_START_EVENT:
                    // A second document, a %YAML directive or any %TAG directive all send the text
                    // to yaml-cpp.
                    if (++documents > 1 || event.data.document_start.version_directive != nullptr ||
                        event.data.document_start.tag_directives.start != event.data.document_start.tag_directives.end) {
                        return false;
                    }
                    break;
                case YAML_SCALAR_EVENT:
                    if (!add_scalar(event)) {
                        return false;
                    }
                    break;
                case YAML_SEQUENCE_START_EVENT:
                    // Anchored or tagged collections are refused, since an entry has no place to
                    // keep an anchor or a tag.
                    if (event.data.sequence_start.anchor != nullptr || event.data.sequence_start.tag != nullptr ||
                        !open(NetlistDocument::Kind::Sequence, event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE)) {
                        return false;
                    }
                    break;
                case YAML_MAPPING_START_EVENT:
                    if (event.data.mapping_start.anchor != nullptr || event.data.mapping_start.tag != nullptr ||
                        !open(NetlistDocument::Kind::Map, event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE)) {
                        return false;
                    }
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    if (!close()) {
                        return false;
                    }
                    break;
                // Any alias ends the build; the anchors an alias would point to are refused
                // anyway.
                case YAML_ALIAS_EVENT:
                    return false;
                default:  // stream start, document end
                    break;
            }
        }
    }

private:
    using Kind = NetlistDocument::Kind;
    using Entry = NetlistDocument::Entry;

    // True when the next node must be a mapping key, that is, when the innermost open collection
    // is a mapping with an even child count. After one key and its value, children is 2, so the
    // next node is a key.
    bool at_key() const {
        if (open_collections.empty()) {
            return false;
        }
        const Entry& parent = document.entries[open_collections.back()];
        return parent.kind == Kind::Map && parent.children % 2 == 0;
    }

    // Counts the new entry as one more child of the innermost open collection and returns the
    // index it takes.
    std::uint32_t append(Entry entry) {
        if (!open_collections.empty()) {
            document.entries[open_collections.back()].children += 1;
        }
        document.entries.push_back(entry);
        return static_cast<std::uint32_t>(document.entries.size() - 1);
    }

    bool add_scalar(const yaml_event_t& event) {
        const auto& scalar = event.data.scalar;
        // A scalar whose start and end marks lie on different lines is refused, whatever its
        // style.
        if (scalar.anchor != nullptr || scalar.tag != nullptr || event.start_mark.line != event.end_mark.line) {
            return false;
        }
        const std::string_view value(reinterpret_cast<const char*>(scalar.value), scalar.length);
        Entry entry;
        switch (scalar.style) {
            case YAML_PLAIN_SCALAR_STYLE:
                // Plain null-like text becomes Kind::Null; quoted text, even "null", stays a
                // Scalar.
                entry.kind = is_null_text(value) ? Kind::Null : Kind::Scalar;
                break;
            case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
                // Escapes are left to yaml-cpp.
                if (std::string_view(text).substr(event.start_mark.index, event.end_mark.index - event.start_mark.index)
                        .find('\\') != std::string_view::npos) {
                    return false;
                }
                [[fallthrough]];
            case YAML_SINGLE_QUOTED_SCALAR_STYLE:
                entry.kind = Kind::Scalar;
                entry.quoted = true;
                break;
            default:  // block scalars
                return false;
        }
        // A key must be a Scalar: a null key such as "~:" fails, while a quoted empty key is
        // accepted.
        if (at_key() && entry.kind != Kind::Scalar) {
            return false;
        }
        if (entry.kind == Kind::Scalar) {
            // Entries refer to their text by offset rather than by pointer, so the arena may
            // reallocate as it grows.
            entry.text = static_cast<std::uint32_t>(document.arena.size());
            entry.length = static_cast<std::uint32_t>(value.size());
            document.arena.append(value);
        }
        // A scalar's subtree is the scalar alone, so its end is one past the index that append is
        // about to give it.
        entry.end = static_cast<std::uint32_t>(document.entries.size() + 1);
        append(entry);
        return true;
    }

    bool open(Kind kind, bool flow) {
        // Refuses a collection used as a key, and refuses nesting past max_depth: with 64
        // collections open, a 65th fails.
        if (at_key() || open_collections.size() >= static_cast<std::size_t>(NetlistDocument::max_depth)) {
            return false;
        }
        Entry entry;
        entry.kind = kind;
        entry.flow = flow;
        // The entry is appended before it is pushed, so it counts as a child of its parent and not
        // of itself.
        open_collections.push_back(append(entry));
        return true;
    }

    bool close() {
        if (open_collections.empty()) {
            return false;
        }
        const std::uint32_t index = open_collections.back();
        open_collections.pop_back();
        Entry& entry = document.entries[index];
        // At this point every descendant has been appended, so the current size is one past the
        // last of them.
        entry.end = static_cast<std::uint32_t>(document.entries.size());
        // Closing a mapping fails when it repeats a key.
        return entry.kind != Kind::Map || distinct_keys(index);
    }

    // yaml-cpp keeps every pair of a repeated key and finds the first; left to it.
    bool distinct_keys(std::uint32_t map) {
        // keys holds views into the arena, which no append changes while this scan runs. Only even
        // positions are keys, and jumping by end skips over any nested value.
        const Entry& entry = document.entries[map];
        keys.clear();
        std::uint32_t child = map + 1;
        for (std::uint32_t k = 0; k < entry.children; ++k) {
            if (k % 2 == 0 && !keys.insert(document.text_of(document.entries[child])).second) {
                return false;
            }
            child = document.entries[child].end;
        }
        return true;
    }

    NetlistDocument& document;
    const std::string& text;
    std::vector<std::uint32_t> open_collections;
    std::unordered_set<std::string_view> keys;
};

std::optional<NetlistDocument> NetlistDocument::read(const std::string& text) {
    // 32-bit offsets; a larger text goes to yaml-cpp.
    if (text.size() >= 0x7fffffffu || !plain_ascii(text)) {
        return std::nullopt;
    }
    NetlistDocument document;
    document.arena.reserve(text.size() / 2);
    // A partial document is dropped on any failure, and nullopt tells the caller to parse the text
    // with yaml-cpp.
    if (!NetlistDocumentBuilder(document, text).build()) {
        return std::nullopt;
    }
    return document;
}

// As yaml-cpp's own loader makes them: collections and plain scalars tagged "?", quoted
// scalars "!", nulls untagged, collections in the style they were written in.
YAML::Node NetlistDocument::make_node(std::uint32_t index) const {
    const Entry& entry = entries[index];
    switch (entry.kind) {
        case Kind::Null:
            return YAML::Node(YAML::NodeType::Null);
        case Kind::Scalar: {
            YAML::Node node(std::string(text_of(entry)));
            node.SetTag(entry.quoted ? "!" : "?");
            return node;
        }
        case Kind::Sequence: {
            YAML::Node node(YAML::NodeType::Sequence);
            node.SetTag("?");
            node.SetStyle(entry.flow ? YAML::EmitterStyle::Flow : YAML::EmitterStyle::Block);
            // Each child starts where the previous child's subtree ends.
            for (std::uint32_t child = index + 1; child < entry.end; child = entries[child].end) {
                node.push_back(make_node(child));
            }
            return node;
        }
        case Kind::Map: {
            YAML::Node node(YAML::NodeType::Map);
            node.SetTag("?");
            node.SetStyle(entry.flow ? YAML::EmitterStyle::Flow : YAML::EmitterStyle::Block);
            // force_insert adds each pair without looking for an equal key; distinct_keys has
            // already ruled out equal keys.
            for (std::uint32_t key = index + 1; key < entry.end;) {
                const std::uint32_t value = entries[key].end;
                node.force_insert(make_node(key), make_node(value));
                key = entries[value].end;
            }
            return node;
        }
    }
    return YAML::Node();
}

// Scans the root's pairs in order. The root itself sits at index 0, so 0 can never be a value's
// index and marks an absent key.
std::uint32_t NetlistDocument::find_root_value(std::string_view key) const {
    const Entry& root = entries.front();
    for (std::uint32_t k = 1; k < root.end;) {
        const std::uint32_t value = entries[k].end;
        if (text_of(entries[k]) == key) {
            return value;
        }
        k = entries[value].end;
    }
    return 0;
}

// The skipped key's value is replaced by a null without building its subtree. For example,
// root("components") yields a mapping with components: null.
YAML::Node NetlistDocument::root(std::string_view skipped_key) const {
    YAML::Node node(YAML::NodeType::Map);
    node.SetTag("?");
    node.SetStyle(entries.front().flow ? YAML::EmitterStyle::Flow : YAML::EmitterStyle::Block);
    for (std::uint32_t key = 1; key < entries.front().end;) {
        const std::uint32_t value = entries[key].end;
        node.force_insert(make_node(key),
                          text_of(entries[key]) == skipped_key ? YAML::Node(YAML::NodeType::Null) : make_node(value));
        key = entries[value].end;
    }
    return node;
}

YAML::Node NetlistDocument::value(std::string_view key) const {
    const std::uint32_t index = find_root_value(key);
    return index == 0 ? YAML::Node(YAML::NodeType::Undefined) : make_node(index);
}

// Items are views by index, so a component's yaml-cpp node exists only while visit asks for it.
// Positions count from 0.
bool NetlistDocument::for_each_item(std::string_view key,
                                    const std::function<void(const Item&, std::size_t)>& visit) const {
    const std::uint32_t index = find_root_value(key);
    if (index == 0 || entries[index].kind != Kind::Sequence) {
        return false;
    }
    std::size_t position = 0;
    for (std::uint32_t child = index + 1; child < entries[index].end; child = entries[child].end) {
        visit(Item(*this, child), position++);
    }
    return true;
}

YAML::Node NetlistDocument::Item::node() const { return document.make_node(index); }

// Eight children are four key/value pairs. Because the keys are distinct, the bits 1, 2, 4 and 8
// reach 15 only when all four expected names appear.
std::optional<NetlistDocument::TwoTerminalText> NetlistDocument::Item::two_terminal() const {
    const std::vector<Entry>& entries = document.entries;
    const Entry& map = entries[index];
    if (map.kind != Kind::Map || map.children != 8) {
        return std::nullopt;
    }
    TwoTerminalText text;
    int seen = 0;  // one bit per key; the keys are distinct
    for (std::uint32_t key = index + 1; key < map.end;) {
        const std::uint32_t value = entries[key].end;
        const std::string_view name = document.text_of(entries[key]);
        const Entry& entry = entries[value];
        if (name == "nodes") {
            // The second element sits at first + 1 because the first element, a Scalar, takes
            // exactly one entry.
            const std::uint32_t first = value + 1;
            if (entry.kind != Kind::Sequence || entry.children != 2 || entries[first].kind != Kind::Scalar ||
                entries[first + 1].kind != Kind::Scalar) {
                return std::nullopt;
            }
            text.node1 = document.text_of(entries[first]);
            text.node2 = document.text_of(entries[first + 1]);
            seen |= 1;
        } else if (entry.kind != Kind::Scalar) {
            return std::nullopt;
        } else if (name == "type") {
            text.type = document.text_of(entry);
            seen |= 2;
        } else if (name == "name") {
            text.name = document.text_of(entry);
            seen |= 4;
        } else if (name == "value") {
            text.value = document.text_of(entry);
            seen |= 8;
        } else {
            return std::nullopt;
        }
        // A value's end is the index of the next key.
        key = entry.end;
    }
    return seen == 15 ? std::optional<TwoTerminalText>(text) : std::nullopt;
}

}  // namespace tarvex::v1::parser
