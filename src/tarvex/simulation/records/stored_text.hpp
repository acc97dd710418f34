#pragma once

#include <cstddef>
#include <string>

#include "tarvex/core/virtual_component.hpp"

namespace tarvex::v1 {

// What the allocator adds to each block.
inline constexpr double allocation_overhead_bytes = 16.0;

// Bytes a text of a result holds outside its own record: none for a short one, its
// allocation for a long one.
inline double text_heap_bytes(const std::string& text) {
    const std::size_t in_record = std::string().capacity();
    return text.capacity() > in_record ? static_cast<double>(text.capacity() + 1) + allocation_overhead_bytes : 0.0;
}

// The texts of an entry of SimulationResult::virtual_channel_metadata: its name and its
// record's.
inline double metadata_text_bytes(const std::string& name, const VirtualChannelMetadata& metadata) {
    return text_heap_bytes(name) + text_heap_bytes(metadata.component_type) + text_heap_bytes(metadata.component_name) +
           text_heap_bytes(metadata.source_component) + text_heap_bytes(metadata.domain) +
           text_heap_bytes(metadata.unit);
}

}  // namespace tarvex::v1
