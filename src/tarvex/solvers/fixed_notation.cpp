#include "tarvex/solvers/fixed_notation.hpp"

#include <array>
#include <charconv>

namespace tarvex::v1 {

std::string fixed_notation(double value) {
    // 309 integer digits for the largest double, a sign, a point and six decimals.
    std::array<char, 320> buffer{};
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::fixed, 6);
    return std::string(buffer.data(), written.ptr);
}

}  // namespace tarvex::v1
