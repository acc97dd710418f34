#pragma once

#include <exception>
#include <limits>
#include <string>

namespace tarvex::testing {

inline constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// The text of the exception a call throws, or a marker when it throws nothing: lets a
// table of cases compare exact messages in one EXPECT.
template <typename Fn>
std::string thrown_message(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

}  // namespace tarvex::testing
