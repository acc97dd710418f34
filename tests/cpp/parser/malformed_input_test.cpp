/*
 * Fuzzes the YAML parser in-process. Mutator makes seeded random edits to the fixture netlists.
 * escaped_from_load loads each result and reports anything thrown, or any type-mismatch error in
 * the generic shapes without a field path. Rounds alternate strict and lenient mode. A second test
 * feeds hand-made hostile inputs, including self-referencing aliases, 5000-deep brackets,
 * 3000-space indentation and embedded NUL bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <exception>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "parser_fixtures.hpp"
#include "parser_test_support.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::parser;
using namespace tarvex::v1::parser::testing;

namespace {

// Empty when the parse ended with the netlist's problems as diagnostics, each read where its
// value is (not caught past every reader); otherwise the description of what escaped.
std::string escaped_from_load(const std::string& text, bool strict) {
    // Node validation stays on in both modes.
    YamlParser parser(YamlParserOptions{strict, true});
    try {
        parser.load_string(text);
    } catch (const std::exception& e) {
        return std::string("std::exception: ") + e.what();
    } catch (...) {
        return "non-standard exception";
    }
    // Type mismatches that give a line or no path at all are the generic shapes; path-named ones,
    // like 'R1.nodes[0]', pass.
    for (const std::string& error : parser.errors()) {
        if (error.rfind("[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at line", 0) == 0 ||
            error.rfind("[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch (", 0) == 0) {
            return "caught past the readers: " + error;
        }
    }
    return {};
}

// The declared size 49 equals the entry count. With fewer entries, the array would end in empty
// views that pick could still choose.
constexpr std::array<std::string_view, 49> tokens{
    "~",       "[]",         "{}",      "[a]",    "{a: 1}",   "&a ",       "*a",        "0",
    "-1",      "1e400",      "nan",     "''",     "\"",       ":",         "- ",        "\n",
    "  ",      "#",          "!!str ",  "|",      ">",        "? ",        ",",         "extends: ",
    "use: ",   "type: ",     "params: ", "0x",    "\t",       "waveform: ", "nodes: ",  "name: ''",
    "gnd",     "{type: pulse}", "[[a]]", "inf",   "\f",       "\xC2\xB5",  "&b {x: *b}", "relay",
    "loss: ",  "thermal: ",  "axes: ", "[1, 2]", "rth_stages: ",
    "advanced: ", "fixed", "[klu, x]", "preset: ",
};

// Deterministic for a given seed, so a failing netlist from the fuzz test reproduces.
class Mutator {
public:
    explicit Mutator(unsigned seed) : random(seed) {}

    std::string mutate(std::string text) {
        // pick(4) yields 0 to 3, so each call makes 1 to 4 edits.
        const int edits = 1 + static_cast<int>(pick(4));
        for (int i = 0; i < edits; ++i) {
            switch (pick(5)) {
                case 0:
                    if (!text.empty()) {
                        // Overwrites one character with printable ASCII, 32 to 126.
                        text[pick(text.size())] = static_cast<char>(pick(95) + 32);
                    }
                    break;
                case 1:
                    // The insert position may equal the size, which appends.
                    text.insert(pick(text.size() + 1), tokens[pick(tokens.size())]);
                    break;
                case 2:
                    if (!text.empty()) {
                        const std::size_t at = pick(text.size());
                        // Removes 1 to 12 characters; erase stops at the end of the text.
                        text.erase(at, 1 + pick(12));
                    }
                    break;
                case 3: {
                    // Replaces the value after a ": " found from a random start, up to the next
                    // ',', '}' or newline, e.g. "value: 1}" becomes "value: ~}". With no
                    // terminator it replaces to the end.
                    const std::size_t colon = text.find(": ", pick(text.size() + 1));
                    if (colon != std::string::npos) {
                        const std::size_t end = text.find_first_of(",}\n", colon + 2);
                        const std::size_t length = end == std::string::npos ? std::string::npos : end - colon - 2;
                        text.replace(colon + 2, length, tokens[pick(tokens.size())]);
                    }
                    break;
                }
                default: {
                    // Copies the line around a random position, with its newline, and inserts it
                    // at another random position.
                    const std::size_t from = text.rfind('\n', pick(text.size() + 1));
                    const std::size_t begin = from == std::string::npos ? 0 : from + 1;
                    const std::size_t end = text.find('\n', begin);
                    // When no newline follows, npos makes substr take the rest of the text.
                    const std::string line = text.substr(begin, end == std::string::npos ? end : end - begin + 1);
                    text.insert(pick(text.size() + 1), line);
                    break;
                }
            }
        }
        return text;
    }

private:
    std::size_t pick(std::size_t bound) {
        // A bound of 0 returns 0 instead of building the range [0, bound - 1], whose upper end
        // would wrap around.
        return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
    }
    std::mt19937 random;
};

}  // namespace

// The in-process counterpart of the libFuzzer target: mutated netlists never crash the
// parser, and whatever yaml-cpp cannot convert is a diagnostic.
TEST(MalformedInput, MutatedNetlistsGiveDiagnosticsOnly) {
    // Fixed seed; 1500 rounds times the fixture count gives a repeatable set of netlists.
    Mutator mutator(20240611u);
    for (int round = 0; round < 1500; ++round) {
        for (const std::string& fixture : fixture_netlists()) {
            const std::string text = mutator.mutate(fixture);
            const bool strict = round % 2 == 0;
            const std::string escaped = escaped_from_load(text, strict);
            // ASSERT stops at the first escape and prints both what escaped and the netlist.
            ASSERT_TRUE(escaped.empty()) << escaped << "\n--- netlist ---\n" << text;
        }
    }
}

TEST(MalformedInput, HostileShapes) {
    const std::vector<std::string> texts{
        netlist("models:\n  m: &m {type: r, value: 1, params: *m, nodes: [a, 0]}\n"
                "components:\n  - &c {use: m, name: R1, params: *c}\n"),
        netlist("models:\n  m: &m {type: r, value: 1, x: *m, y: *m}\n"
                "components:\n  - &c {use: m, name: R1, nodes: [a, 0], x: *c, y: *c}\n"),
        netlist("components:\n  - &c {type: v, name: V1, nodes: [a, 0], waveform: *c}\n"),
        netlist("components: &l\n  - *l\n"),
        netlist("models: {m: {extends: m}}\ncomponents:\n  - {use: m, type: r, name: R1, nodes: [a, 0], value: 1}\n"),
        netlist("components:\n  - {type: r, name: R1, nodes: [a, 0], value: 1, params: [1, 2]}\n"),
        netlist("components:\n  - {type: v, name: V1, nodes: [a, 0], waveform: {type: pulse}, target: ''}\n"),
        netlist("components:\n  - {type: relay, name: K, nodes: [a, a, a, a, a], initial_state: {x: 1}}\n"),
        std::string(5000, '[') + std::string(5000, ']'),
        "schema: tarvex-v1\nversion: 1\ncomponents:\n" + std::string(3000, ' ') + "- ~\n",
        std::string("schema: tarvex-v1\0version: 1\n", 30),
    };
    for (const std::string& text : texts) {
        for (bool strict : {true, false}) {
            // Output is cut to 200 characters because the bracket text alone is 10000.
            EXPECT_EQ(escaped_from_load(text, strict), "") << text.substr(0, 200);
        }
    }
}
