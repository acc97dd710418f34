#pragma once

#include <cstddef>
#include <functional>

namespace tarvex::testing {

// False under AddressSanitizer, which keeps its own allocator.
bool heap_allocations_counted();

// Heap allocations made while fn runs (the malloc family, operator new included).
std::size_t count_heap_allocations(const std::function<void()>& fn);

// Inside fn of count_heap_allocations: the allocations made since fn started.
std::size_t heap_allocations_so_far();

}  // namespace tarvex::testing
