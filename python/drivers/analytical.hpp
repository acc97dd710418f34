#pragma once

namespace tarvex::v1 {

// Damping class of a series RLC loop.
enum class RLCDamping : int {
    Underdamped = 0,
    Critical = 1,
    Overdamped = 2,
};

}  // namespace tarvex::v1
