/*
 * Checks the UTF-8 helpers used on YAML text. One check decides whether bytes are well-formed
 * UTF-8, one escapes the bytes that are not, and one walks a loaded document to find the first bad
 * key or value. Each case carries a name so that a failure says which sequence broke.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "tarvex/parser/yaml_encoding.hpp"

using namespace tarvex::v1::parser;

namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
};

TEST(Utf8, WellFormedSequencesOnly) {
    const Utf8Case cases[] = {
        {"empty", "", true},
        {"ascii", "R1 out", true},
        {"two bytes", "\xC2\xB5", true},
        {"three bytes", "\xE2\x82\xAC", true},
        {"four bytes", "\xF0\x9D\x84\x9E", true},
        {"last before the surrogates", "\xED\x9F\xBF", true},
        {"last code point", "\xF4\x8F\xBF\xBF", true},
        {"stray continuation", "a\x80", false},
        {"overlong two-byte", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"overlong four-byte", "\xF0\x80\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"past the last code point", "\xF4\x90\x80\x80", false},
        {"no such lead byte", "\xF5\x80\x80\x80", false},
        {"cut short", "\xE2\x82", false},
        {"bad continuation", "\xE2\x28\xA1", false},
        {"latin-1", "4,7 k\xB5", false},
    };
    for (const Utf8Case& c : cases) {
        // The name is streamed into the failure message because the byte strings themselves print
        // poorly.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    }
}

TEST(Utf8, EscapingKeepsWellFormedSequences) {
    EXPECT_EQ(escape_invalid_utf8("plain"), "plain");
    // The valid two-byte sequence is kept as it is, and only the lone bad byte becomes a literal
    // backslash escape in lowercase hex.
    EXPECT_EQ(escape_invalid_utf8("k\xC2\xB5\xFFz"), "k\xC2\xB5\\xffz");
    // A sequence that is cut short escapes byte by byte, with no partial character kept.
    EXPECT_EQ(escape_invalid_utf8("\xE2\x82"), "\\xe2\\x82");
    EXPECT_TRUE(is_valid_utf8(escape_invalid_utf8("\xC0\xAF\xED\xA0\x80")));
}

TEST(Utf8, FirstInvalidKeyOrValueInReadingOrder) {
    const YAML::Node document = YAML::Load("a: [ok, \"x\\u00e9\"]\nb: {c\xFF: 1}\nd: v\xFE\n# comment \xFF\n");
    const std::optional<YAML::Mark> mark = find_invalid_utf8(document);
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(invalid_utf8_message(*mark), "YAML parse error: text that is not valid UTF-8 at line 2, column 5");
    // A bad byte that appears only in a comment is not reported, and neither the alias nor the
    // shared mapping it points to trips the walk.
    EXPECT_FALSE(find_invalid_utf8(YAML::Load("a: [1, &x {b: c}, *x]  # \xFF\n")).has_value());
}

}  // namespace
