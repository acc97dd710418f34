/*
 * Runs the YAML parser over components that carry loss and thermal blocks and checks three results
 * together. These are the exact diagnostics in order, the entries left in SimulationOptions
 * (switching_energy for scalar losses, switching_energy_surfaces for datasheet tables,
 * thermal_devices for thermal blocks), and whether the component itself was still built. Cases are
 * tables of YAML fragments wrapped by the components helper. parse_over lets a case start from
 * chosen simulation defaults and choose strict or lenient mode. The shared heat-sink tests check
 * that the members of one sink agree on its values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "parser_test_support.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::parser;
using namespace tarvex::v1::parser::testing;

namespace {

// Each diagnostic begins with its bracketed code and a space; these prefixes are joined to message
// text so the expected lists read as the parser emits them. Codes with _E_ are errors, and the _W_
// one is a warning.
const std::string loss_range = "[TARVEX_YAML_E_LOSS_RANGE_INVALID] ";
const std::string loss_model = "[TARVEX_YAML_E_LOSS_MODEL_INVALID] ";
const std::string loss_axis = "[TARVEX_YAML_E_LOSS_AXIS_INVALID] ";
const std::string loss_dimension = "[TARVEX_YAML_E_LOSS_DIMENSION_INVALID] ";
const std::string thermal_range = "[TARVEX_YAML_E_THERMAL_RANGE_INVALID] ";
const std::string thermal_missing = "[TARVEX_YAML_E_THERMAL_MISSING_REQUIRED] ";
const std::string thermal_dimension = "[TARVEX_YAML_E_THERMAL_DIMENSION_INVALID] ";
const std::string thermal_network = "[TARVEX_YAML_E_THERMAL_NETWORK_INVALID] ";
const std::string thermal_default = "[TARVEX_YAML_W_THERMAL_DEFAULT_APPLIED] ";

// Parses with the given run options as the simulation section would have left them.
Parsed parse_over(const std::string& text, SimulationOptions options, bool strict) {
    // The options are taken by value, so each case starts from the caller's defaults unchanged,
    // and Parsed carries the copy the parser filled.
    YamlParser parser(YamlParserOptions{strict, true});
    Circuit circuit;
    parser.parse_yaml(text, circuit, options);
    return Parsed{std::move(circuit), std::move(options), parser.errors(), parser.warnings()};
}

// Wraps keys into one flow-map mosfet M1 on nodes g, d and 0, so the loss cases differ only in
// their block.
std::string mosfet_with(const std::string& keys) {
    return components("  - {type: mosfet, name: M1, nodes: [g, d, 0], " + keys + "}\n");
}

// Two currents by one voltage by two temperatures is a grid of 4 points, so each datasheet table
// over these axes must list 4 energies, as the size-mismatch message expects.
const std::string grid_axes = "axes: {current: [10, 20], voltage: [400], temperature: [25, 125]}";

// Which map holds M1 after parsing: neither, the scalar switching_energy map or the surface map.
// The loop checks that exactly the named one does.
enum class Stored { Nothing, Scalar, Surface };

struct LossCase {
    std::string keys;  // of mosfet M1
    Diagnostics errors;
    Stored stored;
    // Compared only for Scalar rows, field by field through expect_same.
    SwitchingEnergy energy;  // when a scalar entry is stored
};

// An expected NaN must be matched by a NaN, since NaN equals nothing; the eoff: nan row relies on
// this.
void expect_same(double actual, double expected, const std::string& label) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << label;
    } else {
        EXPECT_DOUBLE_EQ(actual, expected) << label;
    }
}

}  // namespace

// Each row is one loss block on M1. A map of scalar energies is stored even when values are out of
// range, and stored as written; missing energies are 0, and 'loss: ~' stores all zeros. A
// list-valued energy, a datasheet model or a non-null axes entry selects the table form. That form
// needs axes and stores nothing when a table's size disagrees with the grid, yet keeps the surface
// when only values, axis order or the presence of a table are wrong.
TEST(LossBlocks, ScalarAndDatasheetForms) {
    // Errors follow a fixed order, not key order: the inf/nan row writes err before eoff but
    // expects eoff's error first, and axis errors come before the missing-table error. A type
    // mismatch or an unknown model under the scalar form still stores a zero entry, and
    // 'Data-Sheet' is accepted as the datasheet model.
    const std::vector<LossCase> cases{
        {"loss: {eon: 1m}", {}, Stored::Scalar, {1e-3, 0.0, 0.0}},
        {"loss: {eon: 1m, eoff: 2m, err: 500u}", {}, Stored::Scalar, {1e-3, 2e-3, 5e-4}},
        {"loss: ~", {}, Stored::Scalar, {}},
        {"loss: {eon: -1m}", {loss_range + "M1.loss.eon must be finite and >= 0"}, Stored::Scalar, {-1e-3, 0.0, 0.0}},
        {"loss: {err: inf, eoff: nan}",
         {loss_range + "M1.loss.eoff must be finite and >= 0", loss_range + "M1.loss.err must be finite and >= 0"},
         Stored::Scalar,
         {0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}},
        {"loss: {model: Scalar, eon: [1, 2]}",
         {"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'M1.loss.eon' (expected number, got sequence)"},
         Stored::Scalar, {}},
        {"loss: {model: table}",
         {loss_model + "Unsupported M1.loss.model 'table' (expected 'scalar' or 'datasheet')"}, Stored::Scalar, {}},
        {"loss: {model: datasheet}", {loss_model + "Missing required field 'M1.loss.axes' for datasheet model"},
         Stored::Nothing, {}},
        {"loss: {eon: [1, 2]}", {loss_model + "Missing required field 'M1.loss.axes' for datasheet model"},
         Stored::Nothing, {}},
        {"loss: {axes: [1]}",
         {"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'M1.loss.axes' (expected map, got sequence)"}, Stored::Nothing, {}},
        {"loss: {model: datasheet, axes: ~}",
         {"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'M1.loss.axes' (expected map, got null)"}, Stored::Nothing, {}},
        {"loss: {" + grid_axes + ", eon: [1m, 2m, 3m, 4m]}", {}, Stored::Surface, {}},
        {"loss: {model: Data-Sheet, " + grid_axes + ", eoff: [1m, 2m, 3m, 4m], err: [0, 0, 0, 0]}", {}, Stored::Surface, {}},
        {"loss: {" + grid_axes + ", eon: [1m, 2m, 3m]}",
         {loss_dimension + "M1.loss.eon size mismatch (expected 4, got 3)"}, Stored::Nothing, {}},
        {"loss: {" + grid_axes + ", eon: [1m, -2m, 3m, 4m]}", {loss_range + "M1.loss.eon[1] must be finite and >= 0"},
         Stored::Surface, {}},
        {"loss: {" + grid_axes + "}",
         {loss_model + "Datasheet loss model for 'M1' must define at least one table among eon/eoff/err"},
         Stored::Surface, {}},
        {"loss: {axes: {current: [1, 1, 2], voltage: [400], temperature: [25]}, eon: [1, 2, 3]}",
         {loss_axis + "M1.loss.axes.current must be finite and strictly increasing"}, Stored::Surface, {}},
        {"loss: {axes: {current: [0, inf], voltage: [400], temperature: [25]}, eon: [1, 2]}",
         {loss_axis + "M1.loss.axes.current must be finite and strictly increasing"}, Stored::Surface, {}},
        {"loss: {axes: {current: [10, 20], voltage: [400]}, eon: [1, 2]}",
         {loss_axis + "M1.loss.axes.temperature must be finite and strictly increasing",
          loss_dimension + "M1.loss.eon size mismatch (expected 0, got 2)"},
         Stored::Nothing, {}},
        {"loss: {axes: {current: [], voltage: [2, 1], temperature: x}}",
         {"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'M1.loss.axes.temperature' (expected sequence, got "
          "scalar)",
          loss_axis + "M1.loss.axes.current must be finite and strictly increasing",
          loss_axis + "M1.loss.axes.voltage must be finite and strictly increasing",
          loss_axis + "M1.loss.axes.temperature must be finite and strictly increasing",
          loss_model + "Datasheet loss model for 'M1' must define at least one table among eon/eoff/err"},
         Stored::Nothing, {}},
        // A list of blocks is no block: it used to be stored as zero energies.
        {"loss: [{eon: 1u, eoff: 2u}]",
         {"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'M1.loss' (expected map, got sequence)"}, Stored::Nothing,
         {}},
        {"loss: {eon: 1m, color: red, axes: ~}", {"[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'M1.loss.color'"},
         Stored::Scalar, {1e-3, 0.0, 0.0}},
        {"loss: {axes: {current: [1], voltage: [1], temperature: [1], speed: [1]}, eon: [1]}",
         {"[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'M1.loss.axes.speed'"}, Stored::Surface, {}},
    };
    for (const LossCase& c : cases) {
        const Parsed parsed = parse(mosfet_with(c.keys));
        EXPECT_EQ(parsed.errors, c.errors) << c.keys;
        EXPECT_TRUE(parsed.warnings.empty()) << c.keys;
        // Block errors never keep the device out of the circuit.
        EXPECT_TRUE(has_device(parsed.circuit, "M1")) << c.keys;
        const auto& scalars = parsed.options.switching_energy;
        const auto& surfaces = parsed.options.switching_energy_surfaces;
        // The surface count is checked first. The ASSERT on the scalar count ends the test,
        // because the at() calls below would throw on a missing entry.
        EXPECT_EQ(surfaces.count("M1"), c.stored == Stored::Surface ? 1u : 0u) << c.keys;
        ASSERT_EQ(scalars.count("M1"), c.stored == Stored::Scalar ? 1u : 0u) << c.keys;
        if (c.stored == Stored::Surface) {
            // Every Surface row, including those with a negative energy, a repeated or infinite
            // axis value, or no table, still yields a surface of valid shape. Those errors concern
            // values; size errors store nothing instead.
            EXPECT_TRUE(surfaces.at("M1").valid_shape()) << c.keys;
        } else if (c.stored == Stored::Scalar) {
            expect_same(scalars.at("M1").eon, c.energy.eon, c.keys);
            expect_same(scalars.at("M1").eoff, c.energy.eoff, c.keys);
            expect_same(scalars.at("M1").err, c.energy.err, c.keys);
        }
    }
}

// In lenient mode unknown keys raise no error at all, here color on the block and a scalar speed
// among the axes.
TEST(LossBlocks, UnknownKeysOnlyInStrictMode) {
    const Parsed parsed =
        parse(mosfet_with("loss: {color: red, axes: {current: [1], voltage: [1], temperature: [1], "
                          "speed: 1}, eon: [1]}"),
              false);
    EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
}

// Whichever M1 comes last decides the form: storing one form removes any entry of the other form
// under the same name.
TEST(LossBlocks, ALaterComponentOfTheSameNameReplacesTheEarlierForm) {
    const std::string scalar = "  - {type: mosfet, name: M1, nodes: [g, d, 0], loss: {eon: 1m}}\n";
    const std::string datasheet =
        "  - {type: mosfet, name: M1, nodes: [g, d, 0], loss: {" + grid_axes + ", eon: [1, 2, 3, 4]}}\n";

    const Parsed surface_last = parse(components(scalar + datasheet));
    EXPECT_EQ(surface_last.options.switching_energy.count("M1"), 0u);
    EXPECT_EQ(surface_last.options.switching_energy_surfaces.count("M1"), 1u);

    const Parsed scalar_last = parse(components(datasheet + scalar));
    EXPECT_EQ(scalar_last.options.switching_energy.count("M1"), 1u);
    EXPECT_EQ(scalar_last.options.switching_energy_surfaces.count("M1"), 0u);
}

// A switching energy proportional to I and V with a linear temperature coefficient is
// multilinear, so the stored surface reproduces it at the grid points and, by trilinear
// interpolation, between them too: any misordered table shows up as a wrong value.
TEST(LossBlocks, DatasheetSurfaceEvaluatesToTheTable) {
    const std::vector<double> currents{10.0, 20.0, 40.0};
    const std::vector<double> voltages{300.0, 600.0};
    const std::vector<double> temperatures{25.0, 75.0, 125.0};
    auto eon = [](double i, double v, double t) { return 1e-6 * i * (v / 100.0) * (1.0 + 0.003 * (t - 25.0)); };
    auto eoff = [](double i, double v, double t) { return 0.5 * 1e-6 * i * (v / 100.0) + 1e-7 * t; };

    // Seventeen significant digits let each double survive the trip through YAML text, so the
    // 1e-15 tolerance below tests the lookup, not the printing.
    auto list = [](const std::vector<double>& values) {
        std::ostringstream out;
        out.precision(17);
        out << "[";
        for (std::size_t k = 0; k < values.size(); ++k) {
            out << (k == 0 ? "" : ", ") << values[k];
        }
        out << "]";
        return out.str();
    };
    std::vector<double> eon_table;
    std::vector<double> eoff_table;
    // Tables run current outermost, voltage next and temperature innermost, so entry (ci x 2 + vi)
    // x 3 + ti holds grid point (ci, vi, ti). For example, 20 A, 600 V, 75 degrees is (1 x 2 + 1)
    // x 3 + 1 = 10. The parser must read them in that order for the checks below to pass.
    for (double i : currents) {
        for (double v : voltages) {
            for (double t : temperatures) {
                eon_table.push_back(eon(i, v, t));
                eoff_table.push_back(eoff(i, v, t));
            }
        }
    }
    // Block-style YAML for an igbt Q1 with only eon and eoff tables.
    const Parsed parsed = parse(components("  - name: Q1\n    type: igbt\n    nodes: [g, c, e]\n    loss:\n"
                                           "      axes: {current: " + list(currents) + ", voltage: " + list(voltages) +
                                           ", temperature: " + list(temperatures) + "}\n      eon: " +
                                           list(eon_table) + "\n      eoff: " + list(eoff_table) + "\n"));
    ASSERT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
    const SwitchingEnergySurface3D& surface = parsed.options.switching_energy_surfaces.at("Q1");
    // No err table was given, so the surface reports none.
    EXPECT_FALSE(surface.has_err());
    for (double i : currents) {
        for (double v : voltages) {
            for (double t : temperatures) {
                EXPECT_NEAR(surface.evaluate_eon(i, v, t), eon(i, v, t), 1e-15) << i << " " << v << " " << t;
                EXPECT_NEAR(surface.evaluate_eoff(i, v, t), eoff(i, v, t), 1e-15) << i << " " << v << " " << t;
            }
        }
    }
    // The points (15, 450, 50) and (30, 500, 100) each lie inside one cell. Both formulas are
    // linear in each variable on its own, so trilinear interpolation reproduces them up to
    // rounding.
    EXPECT_NEAR(surface.evaluate_eon(15.0, 450.0, 50.0), eon(15.0, 450.0, 50.0), 1e-15);
    EXPECT_NEAR(surface.evaluate_eoff(30.0, 500.0, 100.0), eoff(30.0, 500.0, 100.0), 1e-15);
}

namespace {

// An empty stored means no field comparison for a mosfet row and no entry at all for a capacitor
// row. Errors and warnings are compared as exact ordered lists.
struct ThermalCase {
    std::string item;  // one component
    bool strict;
    Diagnostics errors;
    Diagnostics warnings;
    std::optional<ThermalDeviceConfig> stored;  // the entry under the component's name
};

// Sets only enabled, rth and cth; every other field keeps ThermalDeviceConfig's defaults, which
// expect_config also checks.
ThermalDeviceConfig single(double rth, double cth, bool enabled = true) {
    ThermalDeviceConfig config;
    config.enabled = enabled;
    config.rth = rth;
    config.cth = cth;
    return config;
}

// The totals passed in are what the parser should store beside the stages. They are the stage
// sums, 0.1 + 0.2 = 0.3, and with [0.1] against [0.01, 0.02] the rows expect 0.1 and 0.01.
ThermalDeviceConfig staged(ThermalNetworkKind kind, std::vector<double> stage_rth, std::vector<double> stage_cth,
                           double rth, double cth) {
    ThermalDeviceConfig config = single(rth, cth);
    config.network_kind = kind;
    config.stage_rth = std::move(stage_rth);
    config.stage_cth = std::move(stage_cth);
    return config;
}

std::string mosfet_thermal(const std::string& block) {
    return "{type: mosfet, name: M1, nodes: [g, d, 0], thermal: " + block + "}";
}

// Checks every field the parser may set, so a default overwritten by mistake also fails. Numbers
// use EXPECT_DOUBLE_EQ; strings and vectors use exact equality.
void expect_config(const ThermalDeviceConfig& actual, const ThermalDeviceConfig& expected, const std::string& label) {
    EXPECT_EQ(actual.enabled, expected.enabled) << label;
    EXPECT_EQ(actual.network_kind, expected.network_kind) << label;
    EXPECT_DOUBLE_EQ(actual.rth, expected.rth) << label;
    EXPECT_DOUBLE_EQ(actual.cth, expected.cth) << label;
    EXPECT_EQ(actual.stage_rth, expected.stage_rth) << label;
    EXPECT_EQ(actual.stage_cth, expected.stage_cth) << label;
    EXPECT_DOUBLE_EQ(actual.temp_init, expected.temp_init) << label;
    EXPECT_DOUBLE_EQ(actual.temp_ref, expected.temp_ref) << label;
    EXPECT_DOUBLE_EQ(actual.alpha, expected.alpha) << label;
    EXPECT_EQ(actual.shared_sink_id, expected.shared_sink_id) << label;
    EXPECT_DOUBLE_EQ(actual.shared_sink_rth, expected.shared_sink_rth) << label;
    EXPECT_DOUBLE_EQ(actual.shared_sink_cth, expected.shared_sink_cth) << label;
}

}  // namespace

// Each row parses one component M1 over the simulation defaults below and compares diagnostics,
// the stored entry and the global enable flag. Within a row, missing-field and structure errors
// come before range errors. An unknown network or an unparsable enabled still stores the rest of
// the block, enabled. temp_init must lie within plus or minus 1e300 when the block is enabled,
// while -1e301 passes when it is disabled.
TEST(ThermalBlocks, NetworksDefaultsAndChecks) {
    // temp_ref: ~ reads as 0 and alpha: -2m as -0.002, so the expected config holds those values.
    ThermalDeviceConfig temperatures = single(0.5, 0.01);
    temperatures.temp_init = 40.0;
    temperatures.temp_ref = 0.0;
    temperatures.alpha = -0.002;
    ThermalDeviceConfig sink = single(0.5, 0.01);
    sink.shared_sink_id = "hs";
    sink.shared_sink_rth = 2.0;
    sink.shared_sink_cth = 5.0;
    // Lenient mode fills missing shared-sink values with the simulation defaults set below, 2.5
    // and 0.3.
    ThermalDeviceConfig sink_defaults = single(0.5, 0.01);
    sink_defaults.shared_sink_id = "hs";
    sink_defaults.shared_sink_rth = 2.5;
    sink_defaults.shared_sink_cth = 0.3;
    // Strict mode stores the sink id but leaves both sink values at their defaults, beside the
    // errors.
    ThermalDeviceConfig sink_missing = single(0.5, 0.01);
    sink_missing.shared_sink_id = "hs";

    // A disabled block is stored without range checks (rth -1 and alpha nan pass). Without rth or
    // cth it keeps 1.0 and 0.1, as does an enabled block missing them in strict mode. Stages alone
    // choose a Foster network. Lenient mode fills missing values from the simulation defaults with
    // one warning each. A capacitor may carry only a disabled block; an enabled one is an error
    // and stores nothing.
    const std::vector<ThermalCase> cases{
        {mosfet_thermal("{rth: 0.5, cth: 10m}"), true, {}, {}, single(0.5, 0.01)},
        {mosfet_thermal("{enabled: false, rth: 0.5, cth: 10m}"), true, {}, {}, single(0.5, 0.01, false)},
        {mosfet_thermal("{enabled: false}"), true, {}, {}, single(1.0, 0.1, false)},
        {mosfet_thermal("{enabled: false, rth: -1, alpha: nan}"), true, {}, {}, std::nullopt},
        {mosfet_thermal("{rth: 0.5, cth: 10m, temp_init: 40, temp_ref: ~, alpha: -2m}"), true, {}, {}, temperatures},
        {mosfet_thermal("~"),
         true,
         {thermal_missing + "Missing required field 'M1.thermal.rth' when thermal is enabled",
          thermal_missing + "Missing required field 'M1.thermal.cth' when thermal is enabled"},
         {},
         single(1.0, 0.1)},
        {"{type: diode, name: M1, nodes: [a, k], thermal: {enabled: true}}",
         false,
         {},
         {thermal_default + "Applied simulation.thermal.default_rth to 'M1.thermal.rth'",
          thermal_default + "Applied simulation.thermal.default_cth to 'M1.thermal.cth'"},
         single(2.5, 0.3)},
        {"{type: capacitor, name: M1, nodes: [a, 0], value: 1u, thermal: {rth: 1, cth: 1}}",
         true,
         {"[TARVEX_YAML_E_THERMAL_UNSUPPORTED_COMPONENT] Component 'M1' (capacitor) does not support thermal port "
          "enablement"},
         {},
         std::nullopt},
        {"{type: capacitor, name: M1, nodes: [a, 0], value: 1u, thermal: {enabled: false}}", true, {}, {},
         std::nullopt},
        {mosfet_thermal("{rth_stages: [0.1, 0.2], cth_stages: [0.01, 0.02]}"), true, {}, {},
         staged(ThermalNetworkKind::Foster, {0.1, 0.2}, {0.01, 0.02}, 0.3, 0.03)},
        {mosfet_thermal("{network: Cauer, rth_stages: [0.1, 0.2], cth_stages: [0, 0.02]}"), true, {}, {},
         staged(ThermalNetworkKind::Cauer, {0.1, 0.2}, {0.0, 0.02}, 0.3, 0.02)},
        {mosfet_thermal("{network: single_rc, rth_stages: [0.1, 0.2], cth_stages: [0.01, 0.02]}"),
         true,
         {thermal_network + "M1.thermal.network=single_rc cannot use rth_stages/cth_stages",
          thermal_missing + "Missing required field 'M1.thermal.rth' when thermal is enabled",
          thermal_missing + "Missing required field 'M1.thermal.cth' when thermal is enabled"},
         {},
         single(1.0, 0.1)},
        {mosfet_thermal("{rth_stages: [0.1], cth_stages: [0.01, 0.02]}"),
         true,
         {thermal_dimension + "M1.thermal stage dimension mismatch: rth_stages has 1 entries but cth_stages has 2"},
         {},
         staged(ThermalNetworkKind::Foster, {0.1}, {0.01, 0.02}, 0.1, 0.01)},
        {mosfet_thermal("{network: foster, rth: 1, cth: 1}"),
         true,
         {thermal_missing + "Missing required fields 'M1.thermal.rth_stages' and 'M1.thermal.cth_stages' for staged "
                            "thermal network",
          thermal_dimension + "M1.thermal staged networks require non-empty rth_stages/cth_stages",
          thermal_range + "M1.thermal.rth must be finite and > 0"},
         {},
         staged(ThermalNetworkKind::Foster, {}, {}, 0.0, 0.0)},
        {mosfet_thermal("{rth_stages: [-1, 0.1], cth_stages: [0.01, -0.02]}"),
         true,
         {thermal_range + "M1.thermal.rth_stages[0] must be finite and > 0",
          thermal_range + "M1.thermal.cth_stages[1] must be finite and >= 0",
          thermal_range + "M1.thermal.rth must be finite and > 0",
          thermal_range + "M1.thermal.cth must be finite and >= 0"},
         {},
         staged(ThermalNetworkKind::Foster, {-1.0, 0.1}, {0.01, -0.02}, -0.9, -0.01)},
        {mosfet_thermal("{network: ladder, rth: 0.5, cth: 10m}"),
         true,
         {thermal_network + "Unsupported M1.thermal.network 'ladder' (expected single_rc, foster, or cauer)"},
         {},
         single(0.5, 0.01)},
        {mosfet_thermal("{rth: 0, cth: -1, temp_init: nan, temp_ref: inf, alpha: -inf}"),
         true,
         {thermal_range + "M1.thermal.rth must be finite and > 0", thermal_range + "M1.thermal.cth must be finite and >= 0",
          thermal_range + "M1.thermal.temp_init must be finite", thermal_range + "M1.thermal.temp_ref must be finite",
          thermal_range + "M1.thermal.alpha must be finite"},
         {},
         std::nullopt},
        // The thermal model adds and subtracts temperatures: one near the largest double
        // would overflow within the run.
        {mosfet_thermal("{rth: 0.5, cth: 10m, temp_init: 1e308}"),
         true,
         {thermal_range + "M1.thermal.temp_init must be within [-1e300, 1e300], the temperatures the thermal model "
                          "holds"},
         {},
         std::nullopt},
        {mosfet_thermal("{rth: 0.5, cth: 10m, temp_init: -1e301, enabled: false}"), true, {}, {}, std::nullopt},
        {mosfet_thermal("{enabled: maybe, rth: 0.5, cth: 10m}"),
         true,
         {"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'M1.thermal.enabled' (expected boolean, got scalar)"},
         {},
         single(0.5, 0.01)},
        {mosfet_thermal("{rth: 0.5, cth: 10m, shared_sink_id: hs, shared_sink_rth: 2, shared_sink_cth: 5}"), true,
         {}, {}, sink},
        {mosfet_thermal("{rth: 0.5, cth: 10m, shared_sink_rth: 2}"),
         true,
         {thermal_range + "M1.thermal.shared_sink_rth/shared_sink_cth require non-empty shared_sink_id"},
         {},
         single(0.5, 0.01)},
        {mosfet_thermal("{rth: 0.5, cth: 10m, shared_sink_id: hs}"),
         true,
         {thermal_missing + "Missing required field 'M1.thermal.shared_sink_rth' when shared_sink_id is set",
          thermal_missing + "Missing required field 'M1.thermal.shared_sink_cth' when shared_sink_id is set",
          thermal_range + "M1.thermal.shared_sink_rth must be finite and > 0"},
         {},
         sink_missing},
        {mosfet_thermal("{rth: 0.5, cth: 10m, shared_sink_id: hs}"),
         false,
         {},
         {thermal_default + "Applied simulation.thermal.default_rth to 'M1.thermal.shared_sink_rth'",
          thermal_default + "Applied simulation.thermal.default_cth to 'M1.thermal.shared_sink_cth'"},
         sink_defaults},
        {mosfet_thermal("{rth: 0.5, cth: 10m, colour: red}"),
         true,
         {"[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'M1.thermal.colour'"},
         {},
         single(0.5, 0.01)},
    };
    // Lenient rows draw missing values from these defaults, which is where 2.5 and 0.3 in the
    // warnings and expected configs come from.
    SimulationOptions defaults;
    defaults.thermal.default_rth = 2.5;
    defaults.thermal.default_cth = 0.3;
    for (const ThermalCase& c : cases) {
        // parse_over copies defaults, so no row sees what an earlier row stored.
        const Parsed parsed = parse_over(components("  - " + c.item + "\n"), defaults, c.strict);
        EXPECT_EQ(parsed.errors, c.errors) << c.item;
        EXPECT_EQ(parsed.warnings, c.warnings) << c.item;
        EXPECT_TRUE(has_device(parsed.circuit, "M1")) << c.item;
        const auto& devices = parsed.options.thermal_devices;
        // Only the capacitor rows leave no thermal entry, and the row's text decides which kind it
        // is.
        const bool capable = c.item.find("capacitor") == std::string::npos;
        ASSERT_EQ(devices.count("M1"), capable ? 1u : 0u) << c.item;
        if (capable) {
            // The global thermal enable follows the one device's enabled flag, and it stays off
            // when nothing is stored.
            EXPECT_EQ(parsed.options.thermal.enable, devices.at("M1").enabled) << c.item;
        } else {
            EXPECT_FALSE(parsed.options.thermal.enable) << c.item;
        }
        if (c.stored) {
            expect_config(devices.at("M1"), *c.stored, c.item);
        }
    }
}

// The second member must repeat the first's sink values. 1.0000000000001 is accepted as equal but
// 1.00000000001 is not, so at this magnitude the comparison allows a difference somewhere between
// 1e-13 and 1e-11. The error names M2, and M2 is stored either way.
TEST(ThermalBlocks, SharedSinkMembersMustAgree) {
    struct SinkCase {
        const char* second_sink;  // shared_sink_rth and shared_sink_cth of the second member
        Diagnostics errors;
    };
    const std::string mismatch =
        thermal_range + "M2.thermal shared sink 'hs' must reuse the same shared_sink_rth/shared_sink_cth as other members";
    for (const SinkCase& c : {SinkCase{"shared_sink_rth: 1.0, shared_sink_cth: 5", {}},
                              {"shared_sink_rth: 1.0000000000001, shared_sink_cth: 5", {}},
                              {"shared_sink_rth: 1.00000000001, shared_sink_cth: 5", {mismatch}},
                              {"shared_sink_rth: 1.1, shared_sink_cth: 5", {mismatch}},
                              {"shared_sink_rth: 1.0, shared_sink_cth: 5.1", {mismatch}}}) {
        const std::string block = "rth: 0.5, cth: 10m, shared_sink_id: hs, ";
        const Parsed parsed = parse(components(
            "  - {type: mosfet, name: M1, nodes: [g, d, 0], thermal: {" + block +
            "shared_sink_rth: 1.0, shared_sink_cth: 5}}\n"
            "  - {type: mosfet, name: M2, nodes: [g, d2, 0], thermal: {" + block + c.second_sink + "}}\n"));
        EXPECT_EQ(parsed.errors, c.errors) << c.second_sink;
        EXPECT_EQ(parsed.options.thermal_devices.count("M2"), 1u) << c.second_sink;
    }
}

// Q0 is disabled and Q1's sink rth is invalid, so neither fixes the values of hs. Q2 sets 2 and 3,
// Q3 agrees, and Q4's 9 and 9 are refused. Appending 2 to sink gives Q5 the id hs2, a separate
// sink whose values clash with nothing.
TEST(ThermalBlocks, OnlyEnabledValidMembersFixTheSinkValues) {
    const std::string sink = "rth: 0.5, cth: 10m, shared_sink_id: hs";
    const Parsed parsed = parse(components(
        "  - {type: igbt, name: Q0, nodes: [g, c, 0], thermal: {enabled: false, " + sink +
        ", shared_sink_rth: 9, shared_sink_cth: 9}}\n"
        "  - {type: igbt, name: Q1, nodes: [g, c, 0], thermal: {" + sink + ", shared_sink_rth: -1, shared_sink_cth: 9}}\n"
        "  - {type: igbt, name: Q2, nodes: [g, c, 0], thermal: {" + sink + ", shared_sink_rth: 2, shared_sink_cth: 3}}\n"
        "  - {type: igbt, name: Q3, nodes: [g, c, 0], thermal: {" + sink + ", shared_sink_rth: 2, shared_sink_cth: 3}}\n"
        "  - {type: igbt, name: Q4, nodes: [g, c, 0], thermal: {" + sink + ", shared_sink_rth: 9, shared_sink_cth: 9}}\n"
        "  - {type: igbt, name: Q5, nodes: [g, c, 0], thermal: {" + sink + "2, shared_sink_rth: 9, shared_sink_cth: 9}}\n"));
    EXPECT_EQ(parsed.errors,
              (Diagnostics{thermal_range + "Q1.thermal.shared_sink_rth must be finite and > 0",
                           thermal_range + "Q4.thermal shared sink 'hs' must reuse the same "
                                           "shared_sink_rth/shared_sink_cth as other members"}));
    // Every member is stored, including the two whose sink values were refused.
    EXPECT_EQ(parsed.options.thermal_devices.size(), 6u);
    EXPECT_EQ(parsed.options.thermal_devices.at("Q5").shared_sink_id, "hs2");
}

// A gain with both blocks and a diode with a bad model and network. The six errors stop neither
// component from being built; G1 becomes a virtual component, with its warning.
TEST(ComponentBlocks, ErrorsInBothBlocksStillBuildTheComponent) {
    const Parsed parsed = parse(components(
        "  - {type: gain, name: G1, nodes: [a, b], gain: 2, loss: {eon: -1}, thermal: {rth: 1, cth: 1}}\n"
        "  - {type: diode, name: D1, nodes: [a, 0], loss: {model: x}, thermal: {network: x}}\n"));
    EXPECT_EQ(parsed.errors.size(), 6u) << ::testing::PrintToString(parsed.errors);
    ASSERT_NE(virtual_component(parsed.circuit, "G1"), nullptr);
    EXPECT_EQ(parsed.warnings,
              (Diagnostics{"[TARVEX_YAML_W_COMPONENT_VIRTUAL] Component 'G1' (gain) registered as virtual runtime node"}));
    EXPECT_TRUE(has_device(parsed.circuit, "D1"));
    // The gain's scalar loss is stored as written, -1, despite its range error, while its thermal
    // block leaves no entry; D1's invalid thermal block still leaves one.
    EXPECT_DOUBLE_EQ(parsed.options.switching_energy.at("G1").eon, -1.0);
    EXPECT_EQ(parsed.options.thermal_devices.count("G1"), 0u);
    EXPECT_EQ(parsed.options.thermal_devices.count("D1"), 1u);
}
