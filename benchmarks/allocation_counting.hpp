#pragma once

// The benchmarks count with the tests' heap counter, switched on for the whole run. Include
// it from exactly one source file of the executable: it defines the interposed allocation
// functions.

#include <cstddef>

#include "../tests/cpp/heap_counting.hpp"

namespace tarvex_benchmarks {

inline const bool counting_started = (heap_counting::counting = true);
inline std::size_t& default_allocation_counter = heap_counting::allocations;
inline std::size_t*& allocation_counter = heap_counting::booked_allocations;

}  // namespace tarvex_benchmarks

inline constexpr const char* counted_allocations =
    heap_counting::available ? "malloc, calloc, realloc and operator new" : "nothing (sanitized or not glibc)";
