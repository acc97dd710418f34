/*
 * Checks that the parser reports each repeated mapping key once, as a TARVEX_YAML_E_DUPLICATE_KEY
 * error that names the key's dotted path. The key may sit at the root, in a component, its params,
 * a list entry, a simulation section or a model. A table of cases goes through parse in both
 * strict and lenient mode and is compared against the whole error list. A second test shows that
 * distinct keys, and one key repeated across different mappings, give no error.
 */
#include <gtest/gtest.h>

#include <string>

#include "parser_test_support.hpp"

using namespace tarvex::v1::parser;
using namespace tarvex::v1::parser::testing;

namespace {

// Builds the exact expected diagnostic, e.g. duplicate("R1.value") gives
// "[TARVEX_YAML_E_DUPLICATE_KEY] Duplicate key at 'R1.value'".
std::string duplicate(const std::string& path) { return "[TARVEX_YAML_E_DUPLICATE_KEY] Duplicate key at '" + path + "'"; }

// One table row: a label printed on failure, the netlist text, and the full ordered error list the
// parse must end with.
struct DuplicateCase {
    const char* name;
    std::string text;
    Diagnostics errors;
};

}  // namespace

// Whatever the depth or section, a repeated key is an error named by its path, in strict and
// lenient mode alike, and the rest of the netlist is still read.
TEST(DuplicateKeys, ReportedAtTheirPathAtEveryDepth) {
    // A valid component appended after the section under test, so the netlist has a components
    // list and the duplicate is its only error.
    const std::string resistor = "  - {type: resistor, name: R1, nodes: [a, 0], value: 1}\n";
    // Paths name a component by its name (R1.value), or by its list position (components[0].nodes)
    // when it has none. That unnamed row also expects the missing-name error after the duplicate.
    // A key written three times, or once quoted and once plain, still counts as one duplicate.
    const DuplicateCase cases[] = {
        {"root", "schema: tarvex-v1\nversion: 1\nversion: 1\ncomponents:\n" + resistor, {duplicate("root.version")}},
        {"component value", components("  - {type: resistor, name: R1, nodes: [a, 0], value: 1, value: 2}\n"),
         {duplicate("R1.value")}},
        {"quoted and plain", components("  - {type: resistor, name: R1, nodes: [a, 0], value: 1, 'value': 2}\n"),
         {duplicate("R1.value")}},
        {"three times, one error",
         components("  - {type: resistor, name: R1, nodes: [a, 0], value: 1, value: 2, value: 3}\n"),
         {duplicate("R1.value")}},
        {"params", components("  - {type: capacitor, name: C1, nodes: [a, 0], value: 1u, params: {ic: 1, ic: 2}}\n"),
         {duplicate("C1.params.ic")}},
        {"unnamed component", components("  - {type: resistor, nodes: [a, 0], nodes: [b, 0], value: 1}\n"),
         {duplicate("components[0].nodes"), "Component missing type or name"}},
        {"list entry", components("  - {type: lookup_table, name: L1, nodes: [a, b], table: [[0, 1], {x: 1, x: 2, y: 3}]}\n"),
         {duplicate("L1.table[1].x")}},
        {"simulation", netlist("simulation: {tstop: 1m, dt: 1u, tstop: 2m}\ncomponents:\n" + resistor),
         {duplicate("simulation.tstop")}},
        {"simulation subsection",
         netlist("simulation:\n  newton: {max_iterations: 5, max_iterations: 6}\ncomponents:\n" + resistor),
         {duplicate("simulation.newton.max_iterations")}},
        {"model name", netlist("models:\n  m: {type: resistor, value: 1}\n  m: {type: resistor, value: 2}\n"
                               "components:\n" + resistor),
         {duplicate("models.m")}},
        {"model key", netlist("models:\n  m: {type: resistor, value: 1, value: 2}\ncomponents:\n" + resistor),
         {duplicate("models.m.value")}},
        // A mapping met again through an alias is reported once, where it was written.
        {"alias", netlist("models:\n  m: &shared {type: resistor, value: 1, value: 2}\n  n: *shared\n"
                          "components:\n" + resistor),
         {duplicate("models.m.value")}},
    };
    for (const DuplicateCase& c : cases) {
        // Each case is parsed in both modes, so duplicates must be errors whatever the strict
        // flag.
        for (const bool strict : {true, false}) {
            const Parsed parsed = parse(c.text, strict);
            // Whole lists are compared, so an extra or reordered diagnostic fails too; the label
            // and mode identify the row.
            EXPECT_EQ(parsed.errors, c.errors) << c.name << (strict ? " strict" : " lenient");
        }
    }
}

// R2 has value at its top level and again inside params; these are different mappings, so there is
// no duplicate and both devices are built.
TEST(DuplicateKeys, DistinctKeysAndRepeatsAcrossMappingsAreNoError) {
    const Parsed parsed = parse(components("  - {type: resistor, name: R1, nodes: [a, 0], value: 1}\n"
                                           "  - {type: resistor, name: R2, nodes: [a, 0], value: 1, params: {value: 2}}\n"));
    EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
    EXPECT_EQ(parsed.circuit.num_devices(), 2u);
}
