#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "parser_test_support.hpp"
#include "tarvex/parser/yaml_depth.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::parser;
using namespace tarvex::v1::parser::testing;

namespace {

std::string entry_key(int k) { return std::string("l").append(std::to_string(k)); }

// Mapping entries l0 ... l(levels - 1), each a one-element list: l0 holds a number and
// every later entry an alias of the one before, so entry k nests k + 1 lists deep.
std::string alias_chain(int levels, const std::string& indent) {
    std::string text = indent + "l0: &a0 [1]\n";
    for (int k = 1; k < levels; ++k) {
        const std::string anchor = std::to_string(k);
        text.append(indent).append(entry_key(k)).append(": &a").append(anchor);
        text.append(" [*a").append(std::to_string(k - 1)).append("]\n");
    }
    return text;
}

// The chain sits in the params of a gain block, written in the component itself, in a
// model it uses, or in the parent of that model. Either way the deepest mapping is two
// levels above the chain: the component or model, then its params.
enum class Placement { Component, UsedModel, ParentModel };

std::string deep_netlist(Placement placement, int levels) {
    switch (placement) {
        case Placement::Component:
            return netlist("components:\n  - type: gain\n    name: G1\n    nodes: [a, b]\n    params:\n" +
                           alias_chain(levels, "      "));
        case Placement::UsedModel:
            return netlist("models:\n  deep:\n    type: gain\n    params:\n" + alias_chain(levels, "      ") +
                           "components:\n  - {use: deep, name: G1, nodes: [a, b]}\n");
        case Placement::ParentModel:
            return netlist("models:\n  deep:\n    type: gain\n    params:\n" + alias_chain(levels, "      ") +
                           "  child: {extends: deep, gain: 2}\n"
                           "components:\n  - {use: child, name: G1, nodes: [a, b]}\n");
    }
    return {};
}

const std::string too_deep = "YAML parse error: nesting deeper than 256 levels at 'G1'";

struct DeepCase {
    Placement placement;
    int levels;
};

TEST(YamlDepth, AliasChainsTooDeepToCopyAreReportedAtTheComponent) {
    for (const auto& [placement, levels] :
         {DeepCase{Placement::Component, 70000}, DeepCase{Placement::Component, 200000},
          DeepCase{Placement::UsedModel, 70000}, DeepCase{Placement::ParentModel, 70000}}) {
        // The second component is still read: only the deep one is skipped.
        const Parsed parsed =
            parse(deep_netlist(placement, levels) + "  - {type: r, name: R1, nodes: [a, 0], value: 1k}\n", false);
        EXPECT_EQ(parsed.errors, Diagnostics{too_deep}) << levels;
        EXPECT_EQ(parsed.circuit.num_virtual_components(), 0u) << levels;
        EXPECT_EQ(parsed.circuit.num_devices(), 1u) << levels;
    }
}

TEST(YamlDepth, ChainsUpToTheBoundLoadOnASmallStack) {
    // Two levels of the bound go to the mapping and its params (see deep_netlist).
    for (Placement placement : {Placement::Component, Placement::UsedModel, Placement::ParentModel}) {
        for (int levels : {50, max_yaml_depth - 2}) {
            run_with_stack(512 * 1024, [&] {
                const Parsed parsed = parse(deep_netlist(placement, levels), false);
                EXPECT_TRUE(parsed.errors.empty()) << levels << ::testing::PrintToString(parsed.errors);
                const VirtualComponent* gain = virtual_component(parsed.circuit, "G1");
                ASSERT_NE(gain, nullptr) << levels;
                // The deepest entry is kept as YAML text that reads back just as deep.
                YAML::Node deepest = YAML::Load(gain->metadata.at(entry_key(levels - 1)));
                int depth = 0;
                for (; deepest.IsSequence(); deepest = deepest[0]) {
                    ++depth;
                }
                EXPECT_EQ(depth, levels);
                EXPECT_EQ(deepest.as<double>(), 1.0);
            });
        }
        const Parsed parsed = parse(deep_netlist(placement, max_yaml_depth - 1), false);
        EXPECT_EQ(parsed.errors, Diagnostics{too_deep});
    }
}

TEST(YamlDepth, ComponentWithoutAUsableNameIsReportedByItsPlace) {
    const Parsed parsed = parse(netlist("components:\n"
                                        "  - {type: r, name: R1, nodes: [a, 0], value: 1}\n"
                                        "  - type: gain\n    nodes: [a, b]\n    params:\n" +
                                        alias_chain(1000, "      ")),
                                false);
    EXPECT_EQ(parsed.errors,
              Diagnostics{"YAML parse error: nesting deeper than 256 levels at 'components[1]'"});
}

struct DepthCase {
    const char* text;
    int depth;  // levels of lists and mappings, aliases followed
};

TEST(YamlDepth, DepthCountsListsAndMappingsThroughAliases) {
    const std::vector<DepthCase> cases{
        {"7", 0},
        {"[]", 1},
        {"{a: 1, b: [2]}", 2},
        {"{a: &x [[1]], b: *x, c: [*x]}", 4},
        {"{? [[k]] : v}", 3},                  // keys count as much as values
        {"&s [1, *s]", 1},                     // a list holding itself: the copy writes an alias
        {"[&a {x: [1]}, {y: *a}]", 4},         // an alias met first at the shallower place
    };
    for (const DepthCase& c : cases) {
        const YAML::Node node = YAML::Load(c.text);
        EXPECT_FALSE(nests_deeper_than(node, c.depth)) << c.text;
        if (c.depth > 0) {
            EXPECT_TRUE(nests_deeper_than(node, c.depth - 1)) << c.text;
        }
    }
}

TEST(YamlDepth, SharedNodesAreWalkedOnce) {
    // 2^60 paths through 61 distinct lists: a walk that followed each would never end.
    std::string text = "l0: &a0 [1, 1]\n";
    for (int k = 1; k <= 60; ++k) {
        const std::string previous = std::to_string(k - 1);
        text.append(entry_key(k)).append(": &a").append(std::to_string(k));
        text.append(" [*a").append(previous).append(", *a").append(previous).append("]\n");
    }
    const YAML::Node node = YAML::Load(text);
    EXPECT_FALSE(nests_deeper_than(node, 62));
    EXPECT_TRUE(nests_deeper_than(node, 61));
}

}  // namespace
