#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace YAML {
class Node;
}

namespace tarvex::v1 {

// Why a virtual component of this type with these numbers and words cannot run, as the
// start of a message that its name completes ("gain must be finite for "), or nothing.
// One table of rules per type, whoever built the component: every number the type reads
// must be a finite number (a word in its place, or a NaN or an infinity, would run as its
// default or spread through every output), a list of numbers must hold only finite
// numbers, some numbers have a range besides (a generator's frequency and duty, a sample
// period, a rate, a switch that is 0 or 1), a name must not be given as a number, and some
// values must agree (limits in order, a lookup table's points, a transfer function's
// arrays, a word the block knows, as the block reads it). Types without rules pass.
std::optional<std::string> invalid_block_parameters(std::string_view type,
                                                    const std::unordered_map<std::string, double>& numbers,
                                                    const std::unordered_map<std::string, std::string>& words);

// A block's parameters as they were last checked, with the verdict. Kept only for the types
// that read lists (lookup tables, transfer functions), whose check parses them.
struct CheckedBlockParameters {
    bool kept = false;
    std::string type;
    std::unordered_map<std::string, double> numbers;
    std::unordered_map<std::string, std::string> words;
    std::optional<std::string> verdict;
};

// invalid_block_parameters, through the check last made of the same block: parameters equal
// to those checked then give that verdict without their lists being parsed again, so that a
// block checked at every analysis start is read once while it stays the same.
std::optional<std::string> invalid_block_parameters(std::string_view type,
                                                    const std::unordered_map<std::string, double>& numbers,
                                                    const std::unordered_map<std::string, std::string>& words,
                                                    CheckedBlockParameters& last);

// Whether a block of this type reads key as a single number, by the same table: a reader
// of the block's keys takes nothing else there.
bool block_reads_number(std::string_view type, std::string_view key);

// Whether a block of this type reads key as a list of numbers or of points.
bool block_reads_list(std::string_view type, std::string_view key);

// An entry of a block's list where the block reads a number: its path below the block
// ("x[1]", "table[2][0]", "table[2].x", "mapping.1k" for an entry's key and its value alike)
// and its node.
using ListNumberVisitor = std::function<void(const std::string& path, const YAML::Node& entry)>;

// Hands visit every entry of a list that a block of this type reads under key, as the
// block reads it (a lone scalar counts as one entry of a list of numbers); returns why the
// list has no shape the block can read ("table[1] must be a point [x, y] or {x:, y:} for "),
// or nothing. Visits nothing for a key the type reads no list under.
std::optional<std::string> visit_list_numbers(std::string_view type, std::string_view key, const YAML::Node& list,
                                              const ListNumberVisitor& visit);

}  // namespace tarvex::v1
