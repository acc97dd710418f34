#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvex::v1 {

// Per-device loss channels in channel order: conduction, turn-on, turn-off, reverse
// recovery, total. A channel is named prefix + device name + ")".
inline constexpr std::array<std::string_view, 5> loss_channel_prefixes{"Pcond(", "Psw_on(", "Psw_off(", "Prr(",
                                                                       "Ploss("};
inline constexpr std::string_view thermal_channel_prefix = "T(";

inline std::string electrothermal_channel_name(std::string_view prefix, std::string_view device_name) {
    std::string name(prefix);
    name += device_name;
    name += ')';
    return name;
}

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
