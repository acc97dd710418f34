#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvex::v1 {

class Circuit;
struct VirtualComponent;

// Per-device loss channels in channel order: conduction, turn-on, turn-off, reverse
// recovery, total; and the temperature channel. A channel is named prefix + device name + ")".
inline constexpr std::array<std::string_view, 5> loss_channel_prefixes{"Pcond(", "Psw_on(", "Psw_off(", "Prr(",
                                                                       "Ploss("};
inline constexpr std::string_view thermal_channel_prefix = "T(";

inline std::string electrothermal_channel_name(std::string_view prefix, std::string_view device_name) {
    std::string name(prefix);
    name += device_name;
    name += ')';
    return name;
}

// What a virtual component of this type writes under its name followed by each of these:
// its channels besides its own (a generator's duty, an event device's state) and the
// values it keeps from step to step (a controller's integral, a sampled block's clock).
std::span<const std::string_view> written_name_suffixes(std::string_view type);

// The names a circuit's virtual components write under, each with the position of the first
// component that writes it: their own names apart from the names with a suffix. Kept by the
// circuit as components are added, so that a new component's names are checked against
// every earlier one's without a walk over them all.
struct WrittenNameIndex {
    std::size_t components = 0;  // the components indexed: the first so many of the list
    std::unordered_map<std::string, std::size_t> own;
    std::unordered_map<std::string, std::size_t> suffixed;

    void add(const VirtualComponent& component);
    void clear();
};

// Why a virtual component of this type and name cannot join the circuit as it stands: a
// name it writes under is one that another virtual component writes under, or the loss or
// temperature channel of a device, and the two would overwrite each other's values. The
// message names both. Nothing when none clashes; components that share one name share
// their values by design (one added again continues the other).
std::optional<std::string> channel_name_clash(const Circuit& circuit, std::string_view type, const std::string& name);

// Every such clash of the circuit's virtual components, each against the components before
// it and the devices, in insertion order.
std::vector<std::string> channel_name_clashes(const Circuit& circuit);

}  // namespace tarvex::v1
