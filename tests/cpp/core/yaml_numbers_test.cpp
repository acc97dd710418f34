#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include "tarvex/core/yaml_numbers.hpp"

using namespace tarvex::v1;

namespace {

struct NodeCase {
    const char* yaml;
    std::optional<double> value;
};

// Equal element by element, NaN matching NaN: a NaN marks an element that is no number.
void expect_same_values(const std::vector<double>& actual, const std::vector<double>& expected,
                        const std::string& text) {
    ASSERT_EQ(actual.size(), expected.size()) << text;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(actual[i])) << text << " [" << i << "]";
        } else {
            EXPECT_EQ(actual[i], expected[i]) << text << " [" << i << "]";
        }
    }
}

}  // namespace

// A value stored as YAML text is read as the netlist reads a single value: with its SI
// prefix, and refused when it is a word or a number written wrongly.
TEST(YamlNumbers, NodesReadAsNetlistNumbers) {
    for (const NodeCase& c : {NodeCase{"1.5", 1.5}, {"'3 ohm'", 3.0}, {"4k", 4000.0}, {"2.2n", 2.2e-9},
                              {"-1meg", -1e6}, {"0x10", 16.0}, {"~", 0.0}, {"''", 0.0}, {"abc", std::nullopt},
                              {"1_000", std::nullopt}, {"2001-12-14", std::nullopt}, {"[1]", std::nullopt},
                              {"{a: 1}", std::nullopt}}) {
        EXPECT_EQ(yaml_number(YAML::Load(c.yaml)), c.value) << c.yaml;
    }
    EXPECT_EQ(yaml_number(YAML::Node(YAML::NodeType::Undefined)), std::nullopt);
}

TEST(YamlNumbers, ListElementsKeepTheirPlaces) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct ListCase {
        const char* yaml;
        std::vector<double> values;
    };
    for (const ListCase& c : {ListCase{"[0, 4k]", {0.0, 4000.0}},
                              {"[1, x, 2.5, [3], 1_000, ~]", {1.0, nan, 2.5, nan, nan, 0.0}},
                              {"7", {7.0}},
                              {"word", {nan}},
                              {"{a: 1}", {}},
                              {"null", {}}}) {
        expect_same_values(yaml_number_list(YAML::Load(c.yaml)), c.values, c.yaml);
    }
}

// A host may install a global C++ locale with a decimal comma and dot grouping; the
// metadata of a circuit must still read "1.500" as 1.5, and "2,5" stays a number written
// wrongly.
TEST(YamlNumbers, IndependentOfTheGlobalCxxLocale) {
    struct CommaPunct : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    const std::optional<double> grouped = yaml_number(YAML::Load("1.500"));
    const std::optional<double> comma = yaml_number(YAML::Load("'2,5'"));
    const std::vector<double> sequence = yaml_number_list(YAML::Load("[1.500, -0.25, inf]"));
    std::locale::global(saved);
    EXPECT_EQ(grouped, 1.5);
    EXPECT_EQ(comma, std::nullopt);
    expect_same_values(sequence, {1.5, -0.25, std::numeric_limits<double>::infinity()}, "sequence");
}

// A stored list reads the same whether it is scanned as plain numbers or parsed as YAML:
// the scan takes only lists whose every element it reads as the parse would, and leaves the
// rest (nulls, quotes, comments, nesting, empty elements) to the parse.
TEST(YamlNumbers, StoredListsReadAsTheirDocuments) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct StoredCase {
        const char* text;
        std::optional<std::vector<double>> values;
        bool scanned;
    };
    for (const StoredCase& c : {
             StoredCase{"[0, 2.5, 4k, -1e-3, +.5, 0x10]", std::vector<double>{0.0, 2.5, 4000.0, -1e-3, 0.5, 16.0}, true},
             {"  [1,\n   2 ,3]\n", std::vector<double>{1.0, 2.0, 3.0}, true},
             {"[]", std::vector<double>{}, true},
             {"[1, x, 1k5, inf]", std::vector<double>{1.0, nan, nan, std::numeric_limits<double>::infinity()}, true},
             {"[1, null, ~, 2]", std::vector<double>{1.0, 0.0, 0.0, 2.0}, false},
             {"[1, '2', \"3k\"]", std::vector<double>{1.0, 2.0, 3000.0}, false},
             {"[1, 2,]", std::vector<double>{1.0, 2.0}, false},
             {"[1, [2], 3]", std::vector<double>{1.0, nan, 3.0}, false},
             {"[1, 2] # two", std::vector<double>{1.0, 2.0}, false},
             {"[1 2, 3]", std::vector<double>{nan, 3.0}, false},
             {"5", std::vector<double>{5.0}, false},
             {"[1, 2", std::nullopt, false},
         }) {
        const std::string text = c.text;
        EXPECT_EQ(plain_number_list(text).has_value(), c.scanned) << text;
        const std::optional<std::vector<double>> read = stored_number_list(&text);
        ASSERT_EQ(read.has_value(), c.values.has_value()) << text;
        if (read) {
            expect_same_values(*read, *c.values, text);
            expect_same_values(*read, yaml_number_list(YAML::Load(text)), text + " as YAML");
        }
    }
    EXPECT_EQ(stored_number_list(nullptr), std::nullopt);
}
