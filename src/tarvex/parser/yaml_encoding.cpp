/*
 * Checks netlist text for well-formed UTF-8. sequence_length judges the one sequence that starts
 * at a given byte, and is_valid_utf8 and escape_invalid_utf8 both step through the text by its
 * result: the first stops at the first failure, while the second writes each failing byte as \xNN
 * and goes on from the next byte. find_invalid_utf8 walks a loaded yaml-cpp document depth-first
 * on its own stack, using a NodeIndex so that a list or mapping shared through aliases is expanded
 * only once.
 */
#include "tarvex/parser/yaml_encoding.hpp"

#include <cstddef>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "tarvex/parser/yaml_node_index.hpp"

namespace tarvex::v1::parser {

namespace {

// The length of the well-formed sequence that starts at text[i], 0 when none does. The
// range of the second byte rules out overlong forms, surrogates and code points above
// U+10FFFF.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    // The cast to unsigned char keeps the comparisons with 0x80 and above correct whether char is
    // signed or not.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, so they fall through to the
    // rejection along with 0xF5 and above.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // For example, E0 80 80 is an overlong form of a code point below U+0800, and the raised
        // low bound of 0xA0 rejects it; ED with a second byte of A0 or more would be a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length is checked before any trailing byte is read, so a sequence cut off at the end of
    // the text returns 0 without reading past it.
    if (text.size() - i < length || byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string escape_invalid_utf8(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0) {
            const auto byte = static_cast<unsigned char>(text[i]);
            escaped.append("\\x").push_back(hex[byte >> 4]);
            escaped.push_back(hex[byte & 0xF]);
            // Only the offending byte is consumed, so a valid sequence right after a stray byte is
            // still copied unchanged.
            ++i;
            continue;
        }
        escaped.append(text.substr(i, length));
        i += length;
    }
    return escaped;
}

std::optional<YAML::Mark> find_invalid_utf8(const YAML::Node& root) {
    NodeIndex<bool> walked;
    std::vector<YAML::Node> pending{root};
    while (!pending.empty()) {
        const YAML::Node node = pending.back();
        pending.pop_back();
        // Scalars, keys included, are checked each time they are reached and are never recorded in
        // the index.
        if (node.IsScalar()) {
            if (!is_valid_utf8(node.Scalar())) {
                return node.Mark();
            }
            continue;
        }
        // Null and undefined nodes are skipped, and a container already in the index is not
        // expanded again.
        if (!(node.IsSequence() || node.IsMap()) || walked.find(node) != nullptr) {
            continue;
        }
        walked.insert(node, true);
        std::vector<YAML::Node> children;
        for (const auto& entry : node) {
            if (node.IsMap()) {
                children.push_back(entry.first);
                children.push_back(entry.second);
            } else {
                children.push_back(entry);
            }
        }
        // Pushed last first, so that the walk meets the document in reading order. Only
        // constructed, never assigned: assigning a yaml-cpp node rewrites the document.
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            pending.push_back(*child);
        }
    }
    return std::nullopt;
}

std::string invalid_utf8_message(const YAML::Mark& mark) {
    // Mark line and column count from 0, hence the added 1.
    return "YAML parse error: text that is not valid UTF-8 at line " + std::to_string(mark.line + 1) + ", column " +
           std::to_string(mark.column + 1);
}

}  // namespace tarvex::v1::parser
