// Netlists loaded by the parser and solved by the DC analysis: what the parser builds is
// what the solvers expect.

#include <gtest/gtest.h>

#include "parser_fixtures.hpp"
#include "tarvex/parser/yaml_parser.hpp"
#include "tarvex/simulation/dc_operating_point.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::parser;

TEST(NetlistDc, DividerGivesEightVoltsAtTheMiddleNode) {
    YamlParser parser;
    auto [circuit, options] = parser.load_string(R"(schema: tarvex-v1
version: 1
components:
  - {type: voltage_source, name: V1, nodes: [in, 0], value: 10}
  - {type: resistor, name: R1, nodes: [in, mid], value: 1k}
  - {type: resistor, name: R2, nodes: [mid, 0], value: 4k}
)");
    ASSERT_TRUE(parser.errors().empty());
    ASSERT_TRUE(parser.warnings().empty());
    const DCAnalysisResult result = compute_dc_operating_point(circuit, options);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_NEAR(result.newton_result.solution[circuit.get_node("mid")], 8.0, 1e-9);
    EXPECT_NEAR(result.newton_result.solution[circuit.get_node("in")], 10.0, 1e-9);
}

TEST(NetlistDc, BuckConverterOperatingPointWithTheSwitchClosedByItsGate) {
    YamlParser parser;
    auto [circuit, options] = parser.load_string(tarvex::v1::parser::testing::buck_converter_netlist);
    ASSERT_TRUE(parser.errors().empty());
    const DCAnalysisResult result = compute_dc_operating_point(circuit, options);
    ASSERT_TRUE(result.success) << result.message;
    // At t = 0 the PWM gate is high, so its switch is closed; the inductor is a short and the
    // capacitor open at DC: the 10 mOhm switch and the 6 Ohm load divide the 24 V.
    EXPECT_NEAR(result.newton_result.solution[circuit.get_node("out")], 24.0 * 6.0 / 6.01, 1e-6);
    EXPECT_NEAR(result.newton_result.solution[circuit.get_node("in")], 24.0, 1e-9);
}
