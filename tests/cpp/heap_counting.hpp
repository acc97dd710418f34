#pragma once

// Counts every heap allocation and release of the process while a test or a benchmark asks
// for it: the malloc family is interposed, so blocks taken by operator new, by Eigen (which
// allocates with malloc) and by C libraries such as KLU are all counted. Include it in
// exactly one source file of a test or benchmark binary. AddressSanitizer and
// ThreadSanitizer own the allocator (ThreadSanitizer's must be ready before the first
// allocation): under them nothing is counted and heap_counting::available is false.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVEX_COUNTS_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARVEX_COUNTS_HEAP 0
#endif
#endif
#if !defined(TARVEX_COUNTS_HEAP) && defined(__GLIBC__)
#define TARVEX_COUNTS_HEAP 1
#endif
#ifndef TARVEX_COUNTS_HEAP
#define TARVEX_COUNTS_HEAP 0
#endif

namespace heap_counting {

inline constexpr bool available = TARVEX_COUNTS_HEAP != 0;
inline bool counting = false;
inline std::size_t allocations = 0;
inline std::size_t releases = 0;
// Where a counted allocation is booked; a benchmark may point it at counters of its own
// to book allocations by scope.
inline std::size_t* booked_allocations = &allocations;

struct Counts {
    std::size_t allocations = 0;
    std::size_t releases = 0;
};

template <typename Fn>
Counts count(Fn&& fn) {
    allocations = 0;
    releases = 0;
    counting = true;
    fn();
    counting = false;
    return {allocations, releases};
}

}  // namespace heap_counting

#if TARVEX_COUNTS_HEAP
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

inline void count_allocation() {
    if (heap_counting::counting) {
        ++*heap_counting::booked_allocations;
    }
}

void* malloc(std::size_t size) noexcept {
    count_allocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    count_allocation();
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
    count_allocation();
    return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    count_allocation();
    return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
    count_allocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    count_allocation();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return 12;  // ENOMEM
    }
    *out = p;
    return 0;
}
void free(void* p) noexcept {
    if (heap_counting::counting && p != nullptr) {
        ++heap_counting::releases;
    }
    __libc_free(p);
}
}
#endif
