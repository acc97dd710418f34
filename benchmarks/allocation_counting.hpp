#pragma once

// Counts every heap allocation of a benchmark executable into *allocation_counter, which a
// benchmark may point at counters of its own to book allocations by scope. Include it from
// exactly one source file of the executable: it defines the replaced allocation functions.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tarvex_benchmarks {

inline long default_allocation_counter = 0;
inline long* allocation_counter = &default_allocation_counter;

}  // namespace tarvex_benchmarks

#if defined(__SANITIZE_ADDRESS__)
#define TARVEX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEX_SANITIZED 1
#endif
#endif

#if defined(TARVEX_SANITIZED)
// The sanitizers own the allocator; nothing is counted.
inline constexpr const char* counted_allocations = "nothing (sanitized build)";
#else
#if defined(__GLIBC__)
// Eigen allocates with malloc rather than operator new, so on glibc the malloc family is
// interposed and counts every heap allocation, operator new's included.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);

void* malloc(std::size_t size) {
    ++*tarvex_benchmarks::allocation_counter;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    ++*tarvex_benchmarks::allocation_counter;
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
    ++*tarvex_benchmarks::allocation_counter;
    return __libc_realloc(p, size);
}
}
inline constexpr bool counts_malloc = true;
inline constexpr const char* counted_allocations = "malloc, calloc, realloc and operator new";
#else
inline constexpr bool counts_malloc = false;
inline constexpr const char* counted_allocations = "operator new only";
#endif

void* operator new(std::size_t size) {
    if (!counts_malloc) {
        ++*tarvex_benchmarks::allocation_counter;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
