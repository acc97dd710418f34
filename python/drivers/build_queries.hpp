#pragma once

#include <cstddef>

namespace tarvex::v1 {

enum class SIMDLevel : int {
    None = 0,
    SSE2 = 1,
    SSE4 = 2,
    AVX = 3,
    AVX2 = 4,
    AVX512 = 5,
    NEON = 6,
};

// The vector instruction set this module was compiled for; a property of the build,
// not of the processor it runs on.
constexpr SIMDLevel detect_simd_level() {
#if defined(__AVX512F__)
    return SIMDLevel::AVX512;
#elif defined(__AVX2__)
    return SIMDLevel::AVX2;
#elif defined(__AVX__)
    return SIMDLevel::AVX;
#elif defined(__SSE4_1__)
    return SIMDLevel::SSE4;
#elif defined(__SSE2__) || defined(_M_X64)
    return SIMDLevel::SSE2;
#elif defined(__ARM_NEON) || defined(__aarch64__)
    return SIMDLevel::NEON;
#else
    return SIMDLevel::None;
#endif
}

// Number of doubles one vector register of that level holds.
constexpr std::size_t simd_vector_width() {
    switch (detect_simd_level()) {
        case SIMDLevel::AVX512: return 8;
        case SIMDLevel::AVX2:
        case SIMDLevel::AVX: return 4;
        case SIMDLevel::SSE4:
        case SIMDLevel::SSE2:
        case SIMDLevel::NEON: return 2;
        case SIMDLevel::None: break;
    }
    return 1;
}

}  // namespace tarvex::v1
