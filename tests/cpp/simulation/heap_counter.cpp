#include "simulation/heap_counter.hpp"

#include <cstdlib>
#include <new>

// The replacement operator new serves the whole simulation test binary; it counts only
// while count_heap_allocations runs.
#if defined(__SANITIZE_ADDRESS__)
#define TARVEX_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEX_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef TARVEX_COUNTS_ALLOCATIONS
#define TARVEX_COUNTS_ALLOCATIONS 1
#endif

namespace {

bool counting = false;
std::size_t allocations = 0;

}  // namespace

#if TARVEX_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
    if (counting) {
        ++allocations;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace tarvex::testing {

bool heap_allocations_counted() { return TARVEX_COUNTS_ALLOCATIONS != 0; }

std::size_t count_heap_allocations(const std::function<void()>& fn) {
    allocations = 0;
    counting = true;
    fn();
    counting = false;
    return allocations;
}

}  // namespace tarvex::testing
