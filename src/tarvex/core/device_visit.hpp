#pragma once

#include <utility>
#include <variant>

namespace tarvex::v1 {

// Builds a per-device table from lambdas: one entry per alternative of DeviceVariant,
// dispatched on the alternative's index, with no virtual calls.
template <typename... Entries>
struct DeviceTable : Entries... {
    using Entries::operator()...;
};
template <typename... Entries>
DeviceTable(Entries...) -> DeviceTable<Entries...>;

// The entry of a table for the alternatives that have nothing to do.
inline constexpr auto nothing_to_do = [](const auto&...) {};

template <typename Variant, typename Table>
decltype(auto) visit_device(Variant&& device, Table&& table) {
    return std::visit(std::forward<Table>(table), std::forward<Variant>(device));
}

}  // namespace tarvex::v1
