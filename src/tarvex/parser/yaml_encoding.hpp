#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace YAML {
class Node;
struct Mark;
}  // namespace YAML

namespace tarvex::v1::parser {

// True when text is well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate and nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with every byte that is not part of a well-formed sequence written as \xNN, so
// that it can be quoted in a diagnostic (a file name need not be UTF-8).
std::string escape_invalid_utf8(std::string_view text);

// The place of the first key or value of the document, aliases followed and each node
// taken once, whose text is not valid UTF-8; none when all are. yaml-cpp passes the bytes
// of a UTF-8 document through unchecked, and such a name or value would fail to reach
// Python later. Comments are not nodes and are not looked at.
std::optional<YAML::Mark> find_invalid_utf8(const YAML::Node& root);

// "YAML parse error: text that is not valid UTF-8 at line " + line + ", column " + column,
// both counted from 1.
std::string invalid_utf8_message(const YAML::Mark& mark);

}  // namespace tarvex::v1::parser
