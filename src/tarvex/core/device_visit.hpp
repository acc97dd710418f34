#pragma once

#include <type_traits>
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

// std::visit dispatches a variant of this many alternatives through a table of function
// pointers, which the compiler cannot inline through; a switch on the index calls each
// entry directly, so that a walk over the devices inlines the small entries (a stamp of a
// few matrix entries costs about as much as such a call).
template <typename Variant, typename Table>
[[gnu::always_inline]] inline decltype(auto) visit_device(Variant&& device, Table&& table) {
    static_assert(std::is_lvalue_reference_v<Variant>, "a device is visited in place");
    static_assert(std::variant_size_v<std::remove_cvref_t<Variant>> == 14, "one case per device kind");
    switch (device.index()) {
        case 0: return table(*std::get_if<0>(&device));
        case 1: return table(*std::get_if<1>(&device));
        case 2: return table(*std::get_if<2>(&device));
        case 3: return table(*std::get_if<3>(&device));
        case 4: return table(*std::get_if<4>(&device));
        case 5: return table(*std::get_if<5>(&device));
        case 6: return table(*std::get_if<6>(&device));
        case 7: return table(*std::get_if<7>(&device));
        case 8: return table(*std::get_if<8>(&device));
        case 9: return table(*std::get_if<9>(&device));
        case 10: return table(*std::get_if<10>(&device));
        case 11: return table(*std::get_if<11>(&device));
        case 12: return table(*std::get_if<12>(&device));
        case 13: return table(*std::get_if<13>(&device));
        default: break;
    }
    // only a variant left empty by a throwing assignment
    throw std::bad_variant_access();
}

}  // namespace tarvex::v1
