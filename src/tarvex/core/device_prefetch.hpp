#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tarvex/core/devices.hpp"

namespace tarvex::v1 {

// How many entries of its device list a walk looks ahead.
inline constexpr std::size_t device_prefetch_distance = 16;

// A walk over a large network's devices (an assembly, a history update) otherwise waits on
// memory record by record: a record spans three or four cache lines, its variant's tag in
// the last. Asking for the record a few devices ahead, its first lines and its tag, lets
// those loads overlap; a walk that writes the records asks for them to write. Only a
// hint: it changes no value.
template <bool for_writing = false>
void prefetch_device(const DeviceVariant& device) {
#if defined(__GNUC__) || defined(__clang__)
    const char* bytes = reinterpret_cast<const char*>(&device);
    __builtin_prefetch(bytes, for_writing ? 1 : 0);
    __builtin_prefetch(bytes + 64, for_writing ? 1 : 0);
    __builtin_prefetch(bytes + sizeof(DeviceVariant) - 1, for_writing ? 1 : 0);
#else
    (void)device;
#endif
}

// The record a walk over `listed` (device indices) reaches device_prefetch_distance entries
// after entry k, when there is one.
template <bool for_writing = false>
void prefetch_listed_device(const std::vector<DeviceVariant>& devices, std::span<const std::size_t> listed,
                            std::size_t k) {
    if (k + device_prefetch_distance < listed.size()) {
        prefetch_device<for_writing>(devices[listed[k + device_prefetch_distance]]);
    }
}

}  // namespace tarvex::v1
