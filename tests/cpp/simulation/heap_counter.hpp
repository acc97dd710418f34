#pragma once

#include <cstddef>
#include <functional>

namespace tarvex::testing {

// False under AddressSanitizer, which keeps its own operator new.
bool heap_allocations_counted();

// Heap allocations made while fn runs.
std::size_t count_heap_allocations(const std::function<void()>& fn);

}  // namespace tarvex::testing
