#include "simulation/heap_counter.hpp"

// The malloc family is interposed for the whole simulation test binary, so that Eigen's
// blocks are counted along with operator new's; it counts only while
// count_heap_allocations runs.
#include "heap_counting.hpp"

namespace tarvex::testing {

bool heap_allocations_counted() { return heap_counting::available; }

std::size_t count_heap_allocations(const std::function<void()>& fn) { return heap_counting::count(fn).allocations; }

std::size_t heap_allocations_so_far() { return heap_counting::allocations; }

}  // namespace tarvex::testing
