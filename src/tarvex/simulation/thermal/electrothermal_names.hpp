#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The names of the loss and temperature channels, which core checks component names against.
#include "tarvex/core/channel_names.hpp"

namespace tarvex::v1 {

// Summary and component rows by device name; a later row of the same name replaces an
// earlier one. The index points into rows, which must outlive it unchanged.
template <class Row, class Key>
std::unordered_map<std::string_view, const Row*> index_rows_by_name(const std::vector<Row>& rows, Key name) {
    std::unordered_map<std::string_view, const Row*> index;
    index.reserve(rows.size());
    for (const Row& row : rows) {
        index[row.*name] = &row;
    }
    return index;
}

template <class Row>
const Row* find_row(const std::unordered_map<std::string_view, const Row*>& index, std::string_view name) {
    const auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace tarvex::v1
