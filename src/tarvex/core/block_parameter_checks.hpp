#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvex::v1 {

// Why a virtual component of this type with these numbers and words cannot run, as the
// start of a message that its name completes ("gain must be finite for "), or nothing.
// One table of rules per type, whoever built the component: every number the type reads
// must be a finite number (a word in its place, or a NaN or an infinity, would run as its
// default or spread through every output), a list of numbers must hold only finite
// numbers, some numbers have a range besides (a generator's frequency and duty, a sample
// period), and a name must not be given as a number. Types without rules pass.
std::optional<std::string> invalid_block_parameters(std::string_view type,
                                                    const std::unordered_map<std::string, double>& numbers,
                                                    const std::unordered_map<std::string, std::string>& words);

}  // namespace tarvex::v1
