#include <gtest/gtest.h>

#include <string>

#include "tarvex/core/same_text.hpp"

using namespace tarvex::v1;

// Every length the word loads treat apart (none, one to three characters, four to seven,
// eight, longer with a tail), differing at each position in turn.
TEST(SameText, EqualOnlyWhenEveryCharacterIs) {
    for (std::size_t n = 0; n <= 20; ++n) {
        const std::string text(n, 'a');
        EXPECT_TRUE(same_text(text, std::string(n, 'a'))) << n;
        EXPECT_FALSE(same_text(text, std::string(n + 1, 'a'))) << n;
        for (std::size_t i = 0; i < n; ++i) {
            std::string other = text;
            other[i] = 'b';
            EXPECT_FALSE(same_text(text, other)) << n << " at " << i;
        }
    }
}
