#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "parser_test_support.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1::parser::testing {

// A field of the parsed options as a double (bools 0 or 1, enumerations their value).
#define OPTION_FIELD(expr) [](const SimulationOptions& o) { return static_cast<double>(o.expr); }

// One netlist key, the YAML text written for it, and what the parse stores. A row without
// text only checks a field that other rows' keys set; a row without field only writes its key.
struct OptionRow {
    const char* key;  // dotted path below the root, "simulation.newton.max_iterations"
    const char* text;
    std::function<double(const SimulationOptions&)> field;
    double expected;
};

// A netlist holding every row's key with its text, keys in row order. Rows must not
// need one key as both a mapping and a value.
inline std::string netlist_from_rows(const std::vector<OptionRow>& rows) {
    YAML::Node root = YAML::Load("schema: tarvex-v1\nversion: 1\ncomponents: []\n");
    for (const OptionRow& row : rows) {
        if (row.text == nullptr) {
            continue;
        }
        YAML::Node node = root;
        std::string path = row.key;
        std::size_t dot = path.find('.');
        while (dot != std::string::npos) {
            node.reset(node[path.substr(0, dot)]);
            path.erase(0, dot + 1);
            dot = path.find('.');
        }
        node[path] = YAML::Load(row.text);
    }
    return YAML::Dump(root);
}

// Parses the rows' netlist strictly and checks each row's field.
inline Parsed expect_rows(const std::vector<OptionRow>& rows) {
    const std::string text = netlist_from_rows(rows);
    Parsed parsed = parse(text);
    for (const OptionRow& row : rows) {
        if (!row.field) {
            continue;
        }
        EXPECT_DOUBLE_EQ(row.field(parsed.options), row.expected)
            << row.key << ": " << (row.text != nullptr ? row.text : "(set by other rows)");
    }
    EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors) << "\n" << text;
    return parsed;
}

// A netlist whose `simulation` section is the given block (indented two spaces).
inline std::string simulation_netlist(const std::string& section) {
    return netlist("components: []\nsimulation:\n" + section);
}

// A `simulation` section and what must hold of the options it gives, without diagnostics.
struct OptionCase {
    const char* name;
    std::string section;
    std::function<bool(const SimulationOptions&)> holds;
};

inline void expect_option_cases(const std::vector<OptionCase>& cases) {
    for (const OptionCase& c : cases) {
        const Parsed parsed = parse(simulation_netlist(c.section));
        EXPECT_TRUE(c.holds(parsed.options)) << c.name;
        EXPECT_TRUE(parsed.errors.empty()) << c.name << ": " << ::testing::PrintToString(parsed.errors);
        EXPECT_TRUE(parsed.warnings.empty()) << c.name << ": " << ::testing::PrintToString(parsed.warnings);
    }
}

// A `simulation` section holding a value the library's conversions cannot read, or a
// section given as a scalar, and the one type mismatch it gives: path, expected and found kind.
struct MismatchCase {
    std::string section;
    std::string path;
    const char* expected;
    const char* got;
};

// Each case is reported, not thrown, and the parser reads a good netlist cleanly after it.
inline void expect_mismatches(const std::vector<MismatchCase>& cases) {
    for (const MismatchCase& c : cases) {
        YamlParser parser;
        EXPECT_NO_THROW(parser.load_string(simulation_netlist(c.section))) << c.section;
        EXPECT_EQ(parser.errors(), Diagnostics{mismatch(c.path, c.expected, c.got)}) << c.section;
        const auto [circuit, options] = parser.load_string(simulation_netlist("  tstop: 1m\n"));
        EXPECT_TRUE(parser.errors().empty()) << c.section;
        EXPECT_EQ(options.tstop, 1e-3) << c.section;
    }
}

}  // namespace tarvex::v1::parser::testing
