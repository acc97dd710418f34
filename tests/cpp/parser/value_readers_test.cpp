/*
 * Checks the SI-number and YAML value readers that the netlist parser uses. parse_si_number turns
 * text such as 4.7u or 10meg into a double and throws on text that is no number or goes on like
 * one. The read_* helpers take a YAML node, a path and a YamlParser: on a type mismatch they
 * record a diagnostic at that path and return 0, an empty list or nullopt. The last test covers
 * the word helpers compact_token, to_lower and has_prefix.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "parser_test_support.hpp"
#include "tarvex/parser/value_readers.hpp"
#include "tarvex/parser/yaml_parser.hpp"

using namespace tarvex::v1::parser;
using namespace tarvex::v1::parser::testing;

namespace {

// The value of key v in a one-line YAML mapping.
YAML::Node value_of(const std::string& yaml) { return YAML::Load(yaml)["v"]; }

// One parse expectation: the text handed to parse_si_number and the double it must give.
struct SiCase {
    const char* text;
    double value;
};

}  // namespace

TEST(SiNumbers, PrefixesAndUnits) {
    // Needed for the overflowing and infinite spellings in the table below.
    const double inf = std::numeric_limits<double>::infinity();
    // Upper-case M alone is mega, while meg in any case is also mega; lower-case m is milli. So
    // 1mhz is 1e-3, not a megahertz. Upper-case F is femto, so 1F is 1e-15. H, V, Hz and ohm are
    // no prefixes and only end the number. 1Milli and 1Micro read as M for mega plus a unit,
    // giving 1e6, while lower-case milli and micro are prefix words. Empty text reads as 0, and
    // surrounding whitespace, tabs and newlines are allowed.
    for (const SiCase& c : {SiCase{"1e-6", 1e-6},   {"4.7u", 4.7e-6},     {"4.7 uF", 4.7e-6},  {"2.5k", 2500.0},
                            {"10meg", 1e7},         {"10MEG", 1e7},       {"10Meg", 1e7},      {"10M", 1e7},
                            {"10m", 0.01},          {"5ms", 0.005},       {"3 GHz", 3e9},      {"100nH", 1e-7},
                            {"22pF", 2.2e-11},      {"1F", 1e-15},        {"1.5e3k", 1.5e6},   {"-2u", -2e-6},
                            {"12V", 12.0},          {"2H", 2.0},          {"50Hz", 50.0},      {"0x10", 16.0},
                            {"inf", inf},           {"-Infinity", -inf},  {"", 0.0},           {"1 ", 1.0},
                            {"1 k", 1000.0},        {"1 kilo-ohm", 1000.0}, {" 2.5k", 2500.0}, {"10 meg", 1e7},
                            {"-3.3meg", -3.3e6},    {"3.3kohm", 3300.0},  {"1T", 1e12},        {"2tera", 2e12},
                            {"1giga", 1e9},         {"1mega", 1e6},       {"1Milli", 1e6},     {"1Micro", 1e6},
                            {"1milli", 1e-3},       {"1micro", 1e-6},     {"1mhz", 1e-3},      {"7nano", 7e-9},
                            {"3pico", 3e-12},       {"2femto", 2e-15},    {"+5", 5.0},         {"1e400", inf},
                            {"1.5\tk\n", 1500.0},   {"4.7\xC2\xB5", 4.7}}) {
        // EXPECT_DOUBLE_EQ allows a few units in the last place. The exact-rounding test below
        // uses EXPECT_EQ instead.
        EXPECT_DOUBLE_EQ(parse_si_number(c.text), c.value) << c.text;
    }
    // NaN never compares equal to itself, so it is checked with isnan rather than in the table.
    EXPECT_TRUE(std::isnan(parse_si_number("nan")));
    // A magnitude too small for a double underflows to zero instead of failing, just as 1e400
    // above overflows to infinity.
    EXPECT_EQ(parse_si_number("1e-400"), 0.0);
}

// A prefixed value is the double nearest the decimal it writes, as the same value written
// with an exponent reads: 100 * 1e-6 is one unit in the last place below 1e-4, and 3.3e-6
// times 1e6 one above 3.3. The compiler's reading of the literal is the reference.
TEST(SiNumbers, PrefixedValuesAreRoundedOnce) {
    // The 1e-320k case lands in the subnormal range, so rounding twice would lose digits there
    // too. The hex case 0x10k shows that a prefix also scales a hexadecimal mantissa: 16 times
    // 1000.
    for (const SiCase& c : {SiCase{"100u", 1e-4}, {"4.7u", 4.7e-6},   {"2.2n", 2.2e-9},    {"33p", 3.3e-11},
                            {"0.1m", 1e-4},       {"3.3k", 3300.0},   {"1.1meg", 1.1e6},   {"-68n", -6.8e-8},
                            {"7f", 7e-15},        {"1.5e3k", 1.5e6},  {"0x10k", 16000.0},  {"3.3e-6M", 3.3},
                            {"2.2e-9G", 2.2},     {"4.7E-3k", 4.7},   {"6.8e+2n", 6.8e-7}, {"-1.1e-3meg", -1100.0},
                            {"0.3e1u", 3e-6},     {"1e-320k", 1e-317}}) {
        // Exact equality, because the rule under test is a single rounding. A result one unit in
        // the last place off would still pass EXPECT_DOUBLE_EQ.
        EXPECT_EQ(parse_si_number(c.text), c.value) << c.text;
    }
}

// Text must start with a number. Unlike the empty string, which reads as 0, a lone space, sign or
// dot is refused.
TEST(SiNumbers, TextWithoutALeadingNumberFails) {
    // Each text is tried on its own so that one missing throw names its own text.
    for (const char* text : {"k5", "abc", " ", "-", ".", "e5", "u"}) {
        try {
            parse_si_number(text);
            ADD_FAILURE() << "no failure for '" << text << "'";
        } catch (const std::invalid_argument& e) {
            // The message is fixed and does not carry the text. Any other exception type escapes
            // the catch and fails the test.
            EXPECT_STREQ(e.what(), "invalid numeric value") << text;
        }
    }
}

// A unit is a word: text after the number (and after its prefix) that goes on like more of
// the number means the number is written wrongly, not that it has a unit.
TEST(SiNumbers, UnitTextThatContinuesTheNumberFails) {
    // Digit separators (_ and ,), a second dot, a fractional exponent, digits after a prefix
    // (1k5), and a sign or a second number after whitespace all count as a malformed number. A
    // date and a range such as 1-2 fall in the same group.
    for (const char* text : {"1_000", "1k5", "4k7", "1.5.3", "1..5", "1e3.5", "2.2u5", "1 5", "1 k 5", "1kilo5",
                             "10meg.5", "1Mega2", "3m3", "1_k", "1k_ohm", "inf5", "0x10_0", "1,000", "1,5k", "2k,2",
                             "2001-12-14", "1-2", "5+3", "1k-2", "2.5 -1"}) {
        try {
            parse_si_number(text);
            ADD_FAILURE() << "no failure for '" << text << "'";
        } catch (const MalformedNumber& e) {
            EXPECT_STREQ(e.what(), "invalid numeric value") << text;
        }
    }
    // Units that only begin like a prefix, or follow one, still read.
    for (const SiCase& c : {SiCase{"1kohm", 1e3}, {"5 V", 5.0}, {"2 kilo-ohm", 2e3}, {"3megohm", 3e6},
                            {"10 uF", 10e-6}, {"1e3Hz", 1e3}, {"7 %", 7.0}}) {
        // The second loop's cases: kohm and megohm start like a prefix but read as k or meg plus a
        // unit, and a percent sign is a unit too.
        EXPECT_DOUBLE_EQ(parse_si_number(c.text), c.value) << c.text;
    }
}

// A host whose C locale writes a decimal comma must read netlists exactly as any other.
TEST(SiNumbers, IndependentOfTheCLocale) {
    // Copied into a std::string because the pointer setlocale returns may be overwritten by the
    // setlocale calls that follow.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    const char* comma_locale = nullptr;
    // Tries common locale names until one is installed whose decimal point is a comma. Which names
    // exist depends on the host.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8", "ru_RU.UTF-8",
                             "it_IT.UTF-8", "es_ES.UTF-8", "pt_BR.UTF-8", "de_DE"}) {
        // setlocale returns null for a name that is not installed, so the decimal point is only
        // checked on success.
        if (std::setlocale(LC_ALL, name) != nullptr && std::string(std::localeconv()->decimal_point) == ",") {
            comma_locale = name;
            break;
        }
    }
    // Without such a locale the test cannot show anything. The saved locale is restored before
    // skipping, since earlier setlocale attempts may have changed it.
    if (comma_locale == nullptr) {
        std::setlocale(LC_ALL, saved.c_str());
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    // Both reads run under the comma locale. The hex-float case covers the p-exponent form, which
    // a locale-aware strtod would also read with a comma.
    const double parsed = parse_si_number("1.5k");
    const double hex = parse_si_number("0x1.8p1");
    // Restored before the expectations so that later tests run in the saved locale, whatever the
    // outcome here.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_DOUBLE_EQ(parsed, 1500.0) << comma_locale;
    EXPECT_DOUBLE_EQ(hex, 3.0) << comma_locale;
}

TEST(SiNumbers, IndependentOfTheGlobalCxxLocale) {
    // A numpunct facet that swaps the roles of dot and comma. A stream imbued with the global
    // locale would then read 1.5 as 15 through grouping.
    struct CommaPunct : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // std::locale::global returns the previous global locale, and the new locale takes ownership
    // of the facet created with new.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    const double parsed = parse_si_number("1.5k");
    // Put back before the check, so a failure does not leak the comma locale into other tests.
    std::locale::global(saved);
    EXPECT_DOUBLE_EQ(parsed, 1500.0);
}

TEST(ValueReaders, NumbersAndTheirMismatches) {
    YamlParser parser;
    EXPECT_EQ(read_number(value_of("v: ~"), "simulation.dt", parser), 0.0);
    EXPECT_EQ(read_number(value_of("v: ''"), "simulation.dt", parser), 0.0);
    EXPECT_EQ(read_number(value_of("w: 1"), "simulation.dt", parser), 0.0);
    EXPECT_TRUE(parser.errors().empty());
    // A plain scalar with a prefix and a quoted string holding a number both go through the SI
    // reading.
    EXPECT_DOUBLE_EQ(read_number(value_of("v: 4.7u"), "simulation.dt", parser), 4.7e-6);
    EXPECT_DOUBLE_EQ(read_number(value_of("v: '1e3'"), "simulation.dt", parser), 1000.0);

    EXPECT_EQ(read_number(value_of("v: [1]"), "simulation.dt", parser), 0.0);
    EXPECT_EQ(read_number(value_of("v: abc"), "simulation.dt", parser), 0.0);
    EXPECT_EQ(read_number(value_of("v: {a: 1}"), "simulation.dt", parser), 0.0);
    EXPECT_EQ(parser.errors(), (Diagnostics{mismatch("simulation.dt", "number", "sequence"),
                                            mismatch("simulation.dt", "number", "scalar"),
                                            mismatch("simulation.dt", "number", "map")}));
}

TEST(ValueReaders, MalformedNumbersAreMismatchesAtTheirPath) {
    // A malformed number is reported with the same mismatch as a word. Quoting it ('2 000') does
    // not make it text.
    const std::string mismatched = mismatch("simulation.tstop", "number", "scalar");
    for (const char* text : {"1_000", "1k5", "1.5.3", "'2 000'"}) {
        // Each text is put into a whole netlist as simulation.tstop, so the path in the diagnostic
        // comes from the parser, not from the test.
        const Parsed parsed = parse(netlist(std::string("simulation: {tstop: ") + text + "}\ncomponents: []\n"));
        EXPECT_EQ(parsed.errors, Diagnostics{mismatched}) << text;
    }
    // A component value: the reader's mismatch, then the component's own refusal of the 0 it
    // stands for; nothing is built.
    const Parsed resistor = parse(components("  - {type: resistor, name: R1, nodes: [a, 0], value: 1k5}\n"));
    // Only the first error is pinned. The resistor's own refusal of the value 0 follows it, and no
    // device R1 is built.
    ASSERT_FALSE(resistor.errors.empty());
    EXPECT_EQ(resistor.errors.front(), mismatch("R1.value", "number", "scalar"));
    EXPECT_FALSE(has_device(resistor.circuit, "R1"));
}

TEST(ValueReaders, NumberLists) {
    YamlParser parser;
    // A bad entry keeps its place as 0 with an error at p[1], so the entries after it do not
    // shift. A null entry reads as 0 with no error.
    EXPECT_EQ(read_number_list(value_of("v: [1, x, 3k, ~]"), "p", parser), (std::vector<double>{1, 0, 3000, 0}));
    // An absent key gives an empty list with no error, and so does an empty sequence.
    EXPECT_TRUE(read_number_list(value_of("w: 1"), "p", parser).empty());
    EXPECT_TRUE(read_number_list(value_of("v: []"), "p", parser).empty());
    // Unlike read_number, a null value here is a mismatch. A scalar or a map where a sequence goes
    // is also a mismatch, reported at the list's own path q.
    EXPECT_TRUE(read_number_list(value_of("v: ~"), "q", parser).empty());
    EXPECT_TRUE(read_number_list(value_of("v: 5"), "q", parser).empty());
    EXPECT_TRUE(read_number_list(value_of("v: {a: 1}"), "q", parser).empty());
    EXPECT_EQ(parser.errors(),
              (Diagnostics{mismatch("p[1]", "number", "scalar"), mismatch("q", "sequence", "null"),
                           mismatch("q", "sequence", "scalar"), mismatch("q", "sequence", "map")}));
}

// value is the integer expected, or nullopt when the read must fail with a mismatch.
struct IntCase {
    const char* yaml;
    std::optional<int> value;
};

TEST(ValueReaders, IntegersTakeTheirBaseFromThePrefix) {
    // The base follows C rules: 0x or 0X for hex and a leading 0 for octal, so 08 fails. Trailing
    // whitespace is allowed but leading whitespace is not. 2147483648 is one past the largest
    // 32-bit int and fails as out of range. Decimals and exponents are refused even when the value
    // is whole.
    for (const IntCase& c : {IntCase{"v: 12", 12}, {"v: 0x1F", 31}, {"v: 0X10", 16}, {"v: 010", 8}, {"v: -7", -7},
                             {"v: '12 '", 12}, {"v: '2147483647'", 2147483647}, {"v: 08", std::nullopt},
                             {"v: 1.0", std::nullopt}, {"v: 1e3", std::nullopt}, {"v: ' 12'", std::nullopt},
                             {"v: 2147483648", std::nullopt}, {"v: twelve", std::nullopt}}) {
        // A fresh parser per case, so each case's errors are checked alone.
        YamlParser parser;
        EXPECT_EQ(read_optional_int(value_of(c.yaml), "root.version", parser), c.value) << c.yaml;
        // A successful read must record nothing. A failed one records exactly one integer mismatch
        // at root.version.
        const Diagnostics expected =
            c.value ? Diagnostics{} : Diagnostics{mismatch("root.version", "integer", "scalar")};
        EXPECT_EQ(parser.errors(), expected) << c.yaml;
    }
    YamlParser parser;
    // An absent key is no error. A null value is, unlike for read_number.
    EXPECT_EQ(read_optional_int(value_of("w: 1"), "a", parser), std::nullopt);
    EXPECT_EQ(read_optional_int(value_of("v: ~"), "a", parser), std::nullopt);
    EXPECT_EQ(read_optional_int(value_of("v: [1]"), "a", parser), std::nullopt);
    EXPECT_EQ(parser.errors(), (Diagnostics{mismatch("a", "integer", "null"), mismatch("a", "integer", "sequence")}));
}

TEST(ValueReaders, BooleansInTheYamlSpellings) {
    // The YAML 1.1 spellings: all lower case, one capital, or all capitals.
    for (const char* word : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
        YamlParser parser;
        EXPECT_EQ(read_optional_bool(value_of(std::string("v: ") + word), "b", parser), true) << word;
        EXPECT_TRUE(parser.errors().empty()) << word;
    }
    for (const char* word : {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
        YamlParser parser;
        EXPECT_EQ(read_optional_bool(value_of(std::string("v: ") + word), "b", parser), false) << word;
        EXPECT_TRUE(parser.errors().empty()) << word;
    }
    // Mixed case such as tRUE, and the digits 1 and 0, are no booleans. Each yields nullopt with
    // one boolean mismatch.
    for (const char* word : {"tRUE", "yES", "oN", "1", "0", "maybe"}) {
        YamlParser parser;
        EXPECT_EQ(read_optional_bool(value_of(std::string("v: ") + word), "b", parser), std::nullopt) << word;
        EXPECT_EQ(parser.errors(), (Diagnostics{mismatch("b", "boolean", "scalar")})) << word;
    }
}

TEST(ValueReaders, Strings) {
    YamlParser parser;
    // A numeric scalar is returned as its source text, and quoting only changes how the text is
    // written.
    EXPECT_EQ(read_optional_string(value_of("v: 5"), "s", parser), "5");
    EXPECT_EQ(read_optional_string(value_of("v: 'a b'"), "s", parser), "a b");
    // Only an absent key is silent. Null, a sequence and a map each add a string mismatch.
    EXPECT_EQ(read_optional_string(value_of("w: 5"), "s", parser), std::nullopt);
    EXPECT_TRUE(parser.errors().empty());
    EXPECT_EQ(read_optional_string(value_of("v: ~"), "s", parser), std::nullopt);
    EXPECT_EQ(read_optional_string(value_of("v: [a]"), "s", parser), std::nullopt);
    EXPECT_EQ(read_optional_string(value_of("v: {a: b}"), "s", parser), std::nullopt);
    EXPECT_EQ(parser.errors(), (Diagnostics{mismatch("s", "string", "null"), mismatch("s", "string", "sequence"),
                                            mismatch("s", "string", "map")}));
}

TEST(WordNormalisation, CompactAndLower) {
    // compact_token lowercases and drops every character that is no letter or digit: hyphens,
    // spaces, underscores, dots, slashes, tabs and punctuation.
    EXPECT_EQ(compact_token("TR-BDF2"), "trbdf2");
    EXPECT_EQ(compact_token("Backward Euler"), "backwardeuler");
    EXPECT_EQ(compact_token("projected_wrapper"), "projectedwrapper");
    EXPECT_EQ(compact_token("Loss-With Scaling"), "losswithscaling");
    EXPECT_EQ(compact_token("a.b/c\td!"), "abcd");
    // to_lower only changes case and keeps underscores and hyphens, so the two spellings of power
    // electronics stay different.
    EXPECT_EQ(to_lower("ILU0"), "ilu0");
    EXPECT_EQ(to_lower("Power_Electronics"), "power_electronics");
    EXPECT_EQ(to_lower("power-electronics"), "power-electronics");
    // The first argument is the text and the second the prefix. An empty prefix matches anything,
    // and a text shorter than the prefix never matches.
    EXPECT_TRUE(has_prefix("meg", ""));
    EXPECT_TRUE(has_prefix("mega", "meg"));
    EXPECT_FALSE(has_prefix("me", "meg"));
}
