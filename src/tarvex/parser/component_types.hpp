#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tarvex::v1::parser {

// Inclusive range of node-list lengths a component type accepts.
struct PinRange {
    int min = 0;
    int max = 0;  // open_max: no upper bound
    static constexpr int open_max = -1;
};

// The tables below are built once, on first use, and only read afterwards.

// Compacted spelling (compact_token) of every canonical type and alias -> canonical type.
const std::unordered_map<std::string, std::string>& component_type_aliases();
// Canonical type -> accepted node counts; every canonical type has an entry.
const std::unordered_map<std::string, PinRange>& component_pin_counts();
// Canonical types registered as virtual components (relay is built as a surrogate first).
const std::unordered_set<std::string>& virtual_component_types();
// Keys a component map may carry in strict mode.
const std::unordered_set<std::string>& allowed_component_keys();

// "5", "2+" or "1-3", as pin-count errors state what a type expects.
std::string pin_range_text(PinRange range);

}  // namespace tarvex::v1::parser
