#include <gtest/gtest.h>

#include <cmath>
#include <optional>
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
