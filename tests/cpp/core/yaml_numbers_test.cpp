#include <gtest/gtest.h>

#include <cmath>
#include <locale>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvex/core/yaml_numbers.hpp"

using namespace tarvex::v1;

struct LeadingCase {
    const char* text;
    std::optional<double> value;
};

TEST(YamlNumbers, LeadingNumberLikeTheCLibrary) {
    for (auto c : {LeadingCase{"2.5", 2.5}, {"2.5V", 2.5}, {"  \t-1e3x", -1000.0}, {"+4", 4.0}, {".5", 0.5},
                   {"0x10", 16.0}, {"-0x1p-2", -0.25}, {"0xg", 0.0}, {"abc", std::nullopt}, {"", std::nullopt},
                   {"+-1", std::nullopt}, {"--1", std::nullopt}, {"1e999", std::nullopt}}) {
        EXPECT_EQ(parse_leading_double(c.text), c.value) << c.text;
    }
    EXPECT_TRUE(std::isinf(parse_leading_double("-inf").value()));
    EXPECT_TRUE(std::isnan(parse_leading_double("nan").value()));
}

TEST(YamlNumbers, NodesAndSequences) {
    EXPECT_EQ(yaml_to_double(YAML::Load("1.5")), std::make_pair(1.5, true));
    EXPECT_EQ(yaml_to_double(YAML::Load("'3 ohm'")), std::make_pair(3.0, true));
    EXPECT_EQ(yaml_to_double(YAML::Load("~")), std::make_pair(0.0, false));
    EXPECT_EQ(yaml_to_double(YAML::Load("[1]")), std::make_pair(0.0, false));
    EXPECT_EQ(yaml_to_double(YAML::Node()), std::make_pair(0.0, false));
    EXPECT_EQ(yaml_to_double_vector(YAML::Load("[1, x, 2.5, [3], 4k]")), (std::vector<double>{1, 2.5, 4}));
    EXPECT_EQ(yaml_to_double_vector(YAML::Load("7")), (std::vector<double>{7}));
    EXPECT_TRUE(yaml_to_double_vector(YAML::Load("{a: 1}")).empty());
    EXPECT_TRUE(yaml_to_double_vector(YAML::Load("null")).empty());
}

// A host may install a global C++ locale with a decimal comma and dot grouping; the
// metadata of a circuit must still read "1.500" as 1.5 and "2,5" as 2.
TEST(YamlNumbers, IndependentOfTheGlobalCxxLocale) {
    struct CommaPunct : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    const std::pair<double, bool> grouped = yaml_to_double(YAML::Load("1.500"));
    const std::pair<double, bool> comma = yaml_to_double(YAML::Load("'2,5'"));
    const std::vector<double> sequence = yaml_to_double_vector(YAML::Load("[1.500, -0.25, .inf]"));
    std::locale::global(saved);
    EXPECT_EQ(grouped, std::make_pair(1.5, true));
    EXPECT_EQ(comma, std::make_pair(2.0, true));
    ASSERT_EQ(sequence.size(), 3u);
    EXPECT_EQ(sequence[0], 1.5);
    EXPECT_EQ(sequence[1], -0.25);
    EXPECT_TRUE(std::isinf(sequence[2]));
}
