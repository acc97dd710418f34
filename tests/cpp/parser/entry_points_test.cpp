/*
 * Exercises YamlParser's entry points and diagnostic helpers. A table of root-level cases fixes
 * the exact errors and warnings, in strict or lenient mode, and shows that each leaves an empty
 * circuit. Further tests show that load and load_string clear earlier diagnostics while parse_yaml
 * appends to them. They also show that options are copied when the parser is built, and that an
 * unreadable path gives one error with default simulation options. The helpers are checked for
 * their message format and for whether each message lands in errors or warnings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "parser_test_support.hpp"
#include "tarvex/parser/yaml_parser.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::parser;
using namespace tarvex::v1::parser::testing;

namespace {

// Expected when the text looks like JSON. In the cases below this happens for a quoted-key brace
// or a bracket, even after blank lines. A flow mapping with plain keys is read as YAML, and a
// leading form feed keeps the check from firing.
const std::string json_error =
    "JSON netlists are unsupported in the v1 YAML parser. Migrate to tarvex-v1 YAML netlists "
    "(see docs/refactor-python-only-v1-hardening/runtime-surface.md).";
// Expected when the document's root is a scalar rather than a mapping.
const std::string root_not_a_map = "[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'root' (expected map, got scalar)";

// Holds the parse mode and the exact error and warning lists one load must leave.
struct EntryCase {
    const char* name;
    std::string text;
    bool strict;
    Diagnostics errors;
    Diagnostics warnings;
};

// A temporary file with the given content, deleted when the object is destroyed. The process id
// and a per-process counter in the name keep files from parallel test processes, and from several
// ScratchFiles in one test, apart.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& content)
        : path(std::filesystem::temp_directory_path() /
               ("tarvex_parser_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".yaml")) {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the constructor returns.
        std::ofstream(path) << content;
    }
    ~ScratchFile() { std::filesystem::remove(path); }
    std::filesystem::path path;

private:
    // Declared inline so the static needs no out-of-class definition; it only grows, giving each
    // file its own name.
    static inline int counter = 0;
};

}  // namespace

// Every row expects no nodes and no devices, even the clean flow mapping whose components list is
// empty.
TEST(ParserEntryPoints, PhasesAndFatalChecks) {
    // Rows fix the order of checks. An unknown root key before the schema reports both errors in
    // document order. A quoted or hexadecimal version is accepted, while 1.0 is a type mismatch.
    // An unknown key is silent in lenient mode, with no warning either.
    const std::vector<EntryCase> cases{
        {"empty text", "", true, {"Missing required field 'schema'"}, {}},
        {"blank text", " \n\t\n", true, {"Missing required field 'schema'"}, {}},
        {"json mapping", R"({"schema": "tarvex-v1", "version": 1})", true, {json_error}, {}},
        {"json list after blanks", "  \n[\"a\"]", true, {json_error}, {}},
        {"flow mapping without quotes", "{schema: tarvex-v1, version: 1, components: []}", true, {}, {}},
        {"form feed hides json", "\f[\"a\"]", true, {root_not_a_map}, {}},
        {"scalar document", "hello", true, {root_not_a_map}, {}},
        {"list document", "- a\n- b\n", true, {"Missing required field 'schema'"}, {}},
        {"schema without version", "schema: tarvex-v1\n", true, {"Missing required field 'version'"}, {}},
        {"version without schema", "version: 1\n", true, {"Missing required field 'schema'"}, {}},
        {"schema is case-sensitive", "schema: TARVEX-V1\nversion: 1\n", true, {"Unsupported schema: TARVEX-V1"}, {}},
        {"schema of wrong kind",
         "schema: [a]\nversion: 1\ncomponents: []\n",
         true,
         {"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'root.schema' (expected string, got sequence)"},
         {}},
        {"null schema",
         "schema:\nversion: 1\n",
         true,
         {"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'root.schema' (expected string, got null)"},
         {}},
        {"version 2", "schema: tarvex-v1\nversion: 2\n", true, {"Unsupported schema version: 2"}, {}},
        {"version as real",
         "schema: tarvex-v1\nversion: 1.0\n",
         true,
         {"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'root.version' (expected integer, got scalar)"},
         {}},
        {"quoted version", "schema: tarvex-v1\nversion: \"1\"\ncomponents: []\n", true, {}, {}},
        {"hexadecimal version", "schema: tarvex-v1\nversion: 0x1\ncomponents: []\n", true, {}, {}},
        {"unknown root key, strict",
         "schema: tarvex-v1\nversion: 1\nextra: 1\ncomponents: []\n",
         true,
         {"[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'root.extra'"},
         {}},
        {"unknown root key, lenient", "schema: tarvex-v1\nversion: 1\nextra: 1\ncomponents: []\n", false, {}, {}},
        {"unknown root key before schema",
         "extra: 1\nschema: other\nversion: 1\n",
         true,
         {"[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'root.extra'", "Unsupported schema: other"},
         {}},
        {"no components list", "schema: tarvex-v1\nversion: 1\n", true, {"Missing or invalid components list"}, {}},
        {"components not a list",
         "schema: tarvex-v1\nversion: 1\ncomponents: {a: 1}\n",
         true,
         {"Missing or invalid components list"},
         {}},
    };
    for (const EntryCase& c : cases) {
        // The second option, validate_nodes, stays on in every row.
        YamlParser parser(YamlParserOptions{c.strict, true});
        const auto [circuit, options] = parser.load_string(c.text);
        EXPECT_EQ(circuit.num_nodes(), 0) << c.name;
        EXPECT_EQ(circuit.num_devices(), 0u) << c.name;
        EXPECT_EQ(parser.errors(), c.errors) << c.name;
        EXPECT_EQ(parser.warnings(), c.warnings) << c.name;
    }
}

// The flow sequence is never closed, so yaml-cpp fails and its message becomes one error.
TEST(ParserEntryPoints, YamlSyntaxErrorIsOneDiagnostic) {
    YamlParser parser;
    parser.load_string("schema: tarvex-v1\nversion: [1, 2\n");
    ASSERT_EQ(parser.errors().size(), 1u);
    // rfind with position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(parser.errors()[0].rfind("YAML parse error: ", 0), 0u) << parser.errors()[0];
    EXPECT_TRUE(parser.warnings().empty());
}

// Both options default to true. Changing the local struct after construction leaves the parser's
// options alone, which shows they were copied.
TEST(ParserEntryPoints, OptionsAreCopiedAndDefaultToStrict) {
    EXPECT_TRUE(YamlParserOptions{}.strict);
    EXPECT_TRUE(YamlParserOptions{}.validate_nodes);
    YamlParserOptions options{false, false};
    YamlParser parser(options);
    options.strict = true;
    EXPECT_FALSE(parser.options().strict);
    EXPECT_FALSE(parser.options().validate_nodes);
}

// The first netlist leaves one error; the second load must clear it, and "r" is accepted as a
// resistor type.
TEST(ParserEntryPoints, LoadStringStartsFreshEachCall) {
    YamlParser parser;
    parser.load_string(components("  - {type: opamp2, name: X1, nodes: [a, b, c]}\n"));
    EXPECT_EQ(parser.errors().size(), 1u);
    const auto [circuit, options] = parser.load_string(components("  - {type: r, name: R1, nodes: [a, 0], value: 1}\n"));
    EXPECT_TRUE(parser.errors().empty());
    EXPECT_EQ(circuit.num_devices(), 1u);
}

// parse_yaml fills a caller-owned circuit and options and keeps earlier diagnostics, so the second
// call's error follows the first's.
TEST(ParserEntryPoints, ParseYamlAccumulatesAcrossCalls) {
    YamlParser parser;
    Circuit circuit;
    SimulationOptions options;
    parser.parse_yaml("", circuit, options);
    parser.parse_yaml("schema: x\nversion: 1\n", circuit, options);
    EXPECT_EQ(parser.errors(), (Diagnostics{"Missing required field 'schema'", "Unsupported schema: x"}));
}

// load reads the whole file and builds the same circuit load_string would, with 2k read as 2000
// ohms. The empty file afterwards shows the earlier load's state is cleared.
TEST(ParserEntryPoints, LoadReadsTheWholeFile) {
    const ScratchFile file(components("  - {type: resistor, name: R1, nodes: [a, 0], value: 2k}\n"
                                      "  - {type: capacitor, name: C1, nodes: [a, 0], value: 1u}\n"));
    YamlParser parser;
    const auto [circuit, options] = parser.load(file.path);
    EXPECT_TRUE(parser.errors().empty());
    EXPECT_EQ(circuit.num_devices(), 2u);
    EXPECT_DOUBLE_EQ(device<Resistor>(circuit, "R1").resistance(), 2000.0);

    const ScratchFile empty("");
    parser.load(empty.path);
    EXPECT_EQ(parser.errors(), (Diagnostics{"Missing required field 'schema'"}));
}

TEST(ParserEntryPoints, MissingFileReportsOnlyItself) {
    YamlParser parser;
    parser.load_string(components("  - {type: opamp2, name: X1, nodes: [a, b, c]}\n"
                                  "  - {type: resistor, name: R1, nodes: [a]}\n"));
    ASSERT_EQ(parser.errors().size(), 2u);

    // The directory does not exist, so the file cannot be opened.
    const std::filesystem::path missing = std::filesystem::temp_directory_path() / "tarvex_no_such_dir" / "x.yaml";
    const auto [circuit, options] = parser.load(missing);
    // The netlist before left two errors; this load's list holds its own only.
    EXPECT_EQ(parser.errors(), (Diagnostics{"Cannot open file: " + missing.string()}));
    EXPECT_EQ(circuit.num_nodes(), 0);
    EXPECT_EQ(circuit.num_devices(), 0u);
    // A failed load returns options equal to a default-constructed SimulationOptions.
    const SimulationOptions defaults;
    EXPECT_EQ(options.tstop, defaults.tstop);
    EXPECT_EQ(options.dt, defaults.dt);
    EXPECT_TRUE(options.switching_energy.empty());

    // A path that names a directory gives the same open error, quoting the path as given.
    parser.load(std::filesystem::temp_directory_path());
    EXPECT_EQ(parser.errors(), (Diagnostics{"Cannot open file: " + std::filesystem::temp_directory_path().string()}));
}

// In strict mode an unknown root key does not stop the parse. R1's first node is a sequence where
// a string is needed, so only R1 is dropped and R2 is still built.
TEST(ParserEntryPoints, AValueNoConversionReadsSkipsItsComponentOnly) {
    YamlParser parser;
    const auto [circuit, options] =
        parser.load_string("schema: tarvex-v1\nversion: 1\nextra: 1\n"
                           "components:\n  - {type: r, name: R1, nodes: [[a], 0], value: 1}\n"
                           "  - {type: r, name: R2, nodes: [b, 0], value: 1}\n");
    EXPECT_EQ(parser.errors(),
              (Diagnostics{"[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'root.extra'",
                           "[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'R1.nodes[0]' (expected string, got sequence)"}));
    EXPECT_EQ(circuit.num_devices(), 1u);
    // R2 is at index 0 because the skipped R1 takes no slot.
    EXPECT_EQ(circuit.connections[0].name, "R2");
}

// W-coded messages go to warnings and E-coded ones to errors. A type mismatch names the kind of
// node found, here a map.
TEST(ParserDiagnostics, FormatsAndRoutesByCode) {
    YamlParser parser;
    EXPECT_EQ(format_diagnostic("TARVEX_YAML_E_X", "boom"), "[TARVEX_YAML_E_X] boom");
    parser.warn_deprecated_field("simulation.adaptive_timestep", "simulation.step_mode");
    parser.error_legacy_backend_key("simulation.backend");
    parser.report_type_mismatch("simulation.dt", "number", YAML::Load("{a: 1}"));
    EXPECT_EQ(parser.warnings(),
              (Diagnostics{"[TARVEX_YAML_W_DEPRECATED_FIELD] Deprecated field 'simulation.adaptive_timestep' remains "
                           "accepted in schema v1 migration window; use 'simulation.step_mode' instead."}));
    EXPECT_EQ(parser.errors(),
              (Diagnostics{"[TARVEX_YAML_E_LEGACY_TRANSIENT_BACKEND] Removed transient backend key "
                           "'simulation.backend' is unsupported in strict mode. Migrate to 'simulation.step_mode: "
                           "fixed|variable' with the native core.",
                           "[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'simulation.dt' (expected number, got map)"}));
}

// Unknown keys come out in document order (zeta, alpha, beta), not sorted. A sequence or scalar
// section adds nothing, and lenient mode reports none.
TEST(ParserDiagnostics, UnknownFieldsOnlyInStrictModeAndInDocumentOrder) {
    const YAML::Node section = YAML::Load("{zeta: 1, keep: 2, alpha: 3, beta: 4}");
    const std::unordered_set<std::string> allowed{"keep"};
    YamlParser strict;
    strict.check_unknown_fields(section, allowed, "simulation.newton");
    strict.check_unknown_fields(YAML::Load("[zeta]"), allowed, "x");
    strict.check_unknown_fields(YAML::Load("zeta"), allowed, "x");
    EXPECT_EQ(strict.errors(), (Diagnostics{"[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'simulation.newton.zeta'",
                                            "[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'simulation.newton.alpha'",
                                            "[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'simulation.newton.beta'"}));
    YamlParser lenient(YamlParserOptions{false, true});
    lenient.check_unknown_fields(section, allowed, "simulation.newton");
    EXPECT_TRUE(lenient.errors().empty());
}
