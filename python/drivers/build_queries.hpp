#pragma once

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

}  // namespace tarvex::v1
