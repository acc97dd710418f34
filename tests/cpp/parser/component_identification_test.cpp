/*
 * Tests how written component types resolve to canonical names, how each component entry's type,
 * name, nodes and keys are checked, and how models combined through `use` and `extends` supply the
 * values of the devices built. The `canonical_types` table drives three checks: alias resolution,
 * the pin-count lookup, and the expected virtual-type set. Parsing tests run YAML text through the
 * support helpers. They compare the exact errors and warnings in order, the node and device
 * counts, and values read back from the built devices. `merge_yaml_maps` is also tested directly,
 * with `flat` comparing trees regardless of how they were written.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "parser_test_support.hpp"
#include "tarvex/parser/component_types.hpp"
#include "tarvex/parser/model_library.hpp"
#include "tarvex/parser/value_readers.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::parser;
using namespace tarvex::v1::parser::testing;

namespace {

// One canonical type name and the spellings expected to resolve to it. An alias may equal the
// canonical name itself (`triac`, `fuse`), which the duplicate-free set in the first test absorbs.
struct TypeCase {
    const char* canonical;
    std::vector<const char*> aliases;
};

// Built once as a function-local static and returned by reference. Order matters: `VirtualTypeSet`
// treats every entry from `op_amp` to the end as one group, so inserting a type there changes that
// test's expectation.
const std::vector<TypeCase>& canonical_types() {
    static const std::vector<TypeCase> types{
        {"resistor", {"r"}},
        {"capacitor", {"c"}},
        {"inductor", {"l"}},
        {"voltage_source", {"v", "voltagesource", "source_v", "vsource"}},
        {"current_source", {"i", "currentsource", "isource"}},
        {"diode", {"d"}},
        {"switch", {"s"}},
        {"vcswitch", {"voltagecontrolledswitch"}},
        {"mosfet", {"m", "nmos", "pmos"}},
        {"igbt", {"q"}},
        {"transformer", {"t"}},
        {"snubber_rc", {"snubber", "snubberrc"}},
        {"bjt_npn", {"bjtnpn", "bjt-npn"}},
        {"bjt_pnp", {"bjtpnp", "bjt-pnp"}},
        {"thyristor", {"scr"}},
        {"triac", {"triac"}},
        {"fuse", {"fuse"}},
        {"circuit_breaker", {"breaker", "circuitbreaker", "circuit-breaker"}},
        {"relay", {"relay"}},
        {"op_amp", {"opamp", "op-amp"}},
        {"comparator", {"comparator"}},
        {"pi_controller", {"pi", "picontroller", "pi-controller"}},
        {"pid_controller", {"pidcontroller", "pid-controller"}},
        {"math_block", {"mathblock", "math"}},
        {"gain", {"gainblock", "gain-block"}},
        {"sum", {"adder", "sumblock", "sum-block"}},
        {"subtraction", {"subtract", "subtractor", "sub", "subtractionblock", "subtraction-block"}},
        {"pwm_generator", {"pwmgenerator", "pwm"}},
        {"integrator", {"integrator"}},
        {"differentiator", {"differentiator"}},
        {"limiter", {"limiter"}},
        {"rate_limiter", {"ratelimiter", "rate-limiter"}},
        {"hysteresis", {"hysteresis"}},
        {"lookup_table", {"lookuptable", "lookup-table", "lut"}},
        {"transfer_function", {"transferfunction", "transfer-function"}},
        {"delay_block", {"delayblock", "delay"}},
        {"sample_hold", {"samplehold", "sample-and-hold"}},
        {"state_machine", {"statemachine", "state-machine"}},
        {"saturable_inductor", {"saturableinductor", "sat_inductor"}},
        {"coupled_inductor", {"coupledinductor"}},
        {"voltage_probe", {"voltageprobe", "vprobe"}},
        {"current_probe", {"currentprobe", "iprobe"}},
        {"power_probe", {"powerprobe", "pprobe"}},
        {"electrical_scope", {"electricalscope", "scope"}},
        {"thermal_scope", {"thermalscope"}},
        {"signal_mux", {"signalmux", "mux"}},
        {"signal_demux", {"signaldemux", "demux"}},
    };
    return types;
}

// Order-preserving text of a node that ignores the flow or block style it was written in.
std::string flat(const YAML::Node& node) {
    // Maps render as `{key: value, }` and sequences as `[item, ]`, each item followed by a comma,
    // so `{a: 1, l: [2]}` becomes `{a: 1, l: [2, ], }`. Key order is kept, so a merge that
    // reorders keys shows up as a mismatch.
    if (node.IsMap()) {
        std::string text = "{";
        for (const auto& entry : node) {
            text += entry.first.as<std::string>() + ": " + flat(entry.second) + ", ";
        }
        return text + "}";
    }
    if (node.IsSequence()) {
        std::string text = "[";
        for (const auto& entry : node) {
            text += flat(entry) + ", ";
        }
        return text + "]";
    }
    return node.as<std::string>();
}

std::string resolve(const std::string& written) {
    const auto& aliases = component_type_aliases();
    const auto it = aliases.find(compact_token(written));
    return it == aliases.end() ? std::string("<none>") : it->second;
}

}  // namespace

// Every canonical name must resolve to itself and every alias to its canonical name. Each
// canonical name must also have a `component_pin_counts` entry, so no type can be resolved but
// left without a pin rule.
TEST(ComponentTypes, EveryCanonicalNameAndAliasResolves) {
    ASSERT_EQ(canonical_types().size(), 47u);
    std::set<std::string> spellings;
    for (const TypeCase& type : canonical_types()) {
        EXPECT_EQ(resolve(type.canonical), type.canonical);
        spellings.insert(compact_token(type.canonical));
        for (const char* alias : type.aliases) {
            EXPECT_EQ(resolve(alias), type.canonical) << alias;
            spellings.insert(compact_token(alias));
        }
        // `count` on a keyed container is 0 or 1, so 1 means the type has a pin rule.
        EXPECT_EQ(component_pin_counts().count(type.canonical), 1u) << type.canonical;
    }
    // The table holds 47 canonical names and 86 aliases, 133 written spellings in all. Compacting
    // folds forms like `bjt_npn`, `bjtnpn` and `bjt-npn` into one, leaving 86. Every one of them
    // was found in the alias map, which also has 86 keys, so the map holds no spelling beyond this
    // table.
    EXPECT_EQ(spellings.size(), 86u);
    EXPECT_EQ(component_type_aliases().size(), 86u);
}

// Case, hyphens and spaces are ignored (`Source V` matches `source_v`), but a trailing digit is
// not, so `opamp2` fails. Single letters like `Q` map by table, not by any naming pattern.
TEST(ComponentTypes, SpellingIgnoresCaseAndPunctuation) {
    for (auto [written, canonical] : std::vector<std::pair<const char*, const char*>>{
             {"Voltage-Source", "voltage_source"}, {"VSOURCE", "voltage_source"}, {"Source V", "voltage_source"},
             {"R", "resistor"}, {"T", "transformer"}, {"Q", "igbt"}, {"PWM", "pwm_generator"}, {"PMOS", "mosfet"},
             {"Sat-Inductor", "saturable_inductor"}, {"opamp2", "<none>"}, {"", "<none>"}}) {
        EXPECT_EQ(resolve(written), canonical) << written;
    }
}

// The expected set is derived from the table rather than listed. `op_amp` is entry 20 of 47, so
// entries 20 to 47 give 28 names. Removing the two inductor types leaves 26, and adding `relay`,
// which sits before `op_amp`, makes 27.
TEST(ComponentTypes, VirtualTypeSet) {
    std::set<std::string> expected;
    bool virtual_group = false;
    for (const TypeCase& type : canonical_types()) {
        // Once `op_amp` is seen the `||` keeps the flag set for every later entry.
        virtual_group = virtual_group || std::string(type.canonical) == "op_amp";
        if (virtual_group && std::string(type.canonical) != "saturable_inductor" &&
            std::string(type.canonical) != "coupled_inductor") {
            expected.insert(type.canonical);
        }
    }
    expected.insert("relay");
    EXPECT_EQ(std::set<std::string>(virtual_component_types().begin(), virtual_component_types().end()), expected);
    EXPECT_EQ(expected.size(), 27u);
}

// Three different spellings of the voltage source each build a `VoltageSource` carrying its own
// value. The `PMOS` spelling, which resolves to `mosfet`, is expected to build a MOSFET whose
// `is_nmos` is false, so the written alias, not only the canonical type, sets the polarity.
TEST(ComponentLoop, WrittenTypesBuildTheirDevice) {
    const Parsed parsed = parse(components("  - {type: Voltage-Source, name: V1, nodes: [a, 0], value: 1}\n"
                                           "  - {type: VSOURCE, name: V2, nodes: [b, 0], value: 2}\n"
                                           "  - {type: v, name: V3, nodes: [c, 0], value: 3}\n"
                                           "  - {type: PMOS, name: M1, nodes: [a, b, c]}\n"));
    EXPECT_TRUE(parsed.errors.empty());
    EXPECT_DOUBLE_EQ(device<VoltageSource>(parsed.circuit, "V1").voltage(), 1.0);
    EXPECT_DOUBLE_EQ(device<VoltageSource>(parsed.circuit, "V2").voltage(), 2.0);
    EXPECT_DOUBLE_EQ(device<VoltageSource>(parsed.circuit, "V3").voltage(), 3.0);
    EXPECT_FALSE(device<MOSFET>(parsed.circuit, "M1").params().is_nmos);
}

// One component-list scenario. `name` labels failures, and `items` is the YAML list text. `errors`
// and `warnings` are the exact diagnostics in order, and `nodes` and `devices` are the expected
// circuit counts. `warnings` defaults to empty so most cases omit it.
struct HeadCase {
    const char* name;
    std::string items;
    Diagnostics errors;
    int nodes;
    std::size_t devices;
    Diagnostics warnings = {};
};

TEST(ComponentLoop, HeadChecks) {
    // Pin-count messages take three forms: an exact count (`5`), a minimum (`2+`) and a range
    // (`1-3`). In the first case the unsupported type is reported but the loop goes on, so `R1`
    // still builds, giving one node: `d`, since `0` is ground. Bad `params` keys are reported, yet
    // the device is still built (1 node, 1 device). A missing name or type gives a message with no
    // code. A null type is reported as the unsupported type `null`. In the last case `GND`, `Gnd`
    // and `0` all count as ground, so only `x` is a node.
    const std::vector<HeadCase> cases{
        {"unsupported type, next still read",
         "  - {type: opamp2, name: X1, nodes: [a, b, c]}\n  - {type: r, name: R1, nodes: [d, 0], value: 1}\n",
         {"[TARVEX_YAML_E_COMPONENT_UNSUPPORTED] Unsupported component type: opamp2"},
         1,
         1},
        {"relay with four nodes",
         "  - {type: relay, name: K1, nodes: [a, b, c, d]}\n",
         {"[TARVEX_YAML_E_PIN_COUNT] Invalid pin count for 'K1' (relay): got 4, expected 5"},
         0,
         0},
        {"math block with one node",
         "  - {type: math, name: MB, nodes: [a]}\n",
         {"[TARVEX_YAML_E_PIN_COUNT] Invalid pin count for 'MB' (math_block): got 1, expected 2+"},
         0,
         0},
        {"pwm generator with four nodes",
         "  - {type: pwm, name: P1, nodes: [a, b, c, d]}\n",
         {"[TARVEX_YAML_E_PIN_COUNT] Invalid pin count for 'P1' (pwm_generator): got 4, expected 1-3"},
         0,
         0},
        {"resistor with three nodes",
         "  - {type: R, name: R1, nodes: [a, b, c], value: 1}\n",
         {"[TARVEX_YAML_E_PIN_COUNT] Invalid pin count for 'R1' (resistor): got 3, expected 2"},
         0,
         0},
        {"missing nodes", "  - {type: r, name: R1, value: 1}\n", {"[TARVEX_YAML_E_PIN_COUNT] Component missing nodes: R1"}, 0, 0},
        {"nodes as a scalar",
         "  - {type: r, name: R1, nodes: a, value: 1}\n",
         {"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'R1.nodes' (expected sequence, got scalar)"},
         0,
         0},
        // Skipped as no component at all, which a warning says.
        {"empty node list", "  - {type: r, name: R1, nodes: [], value: 1}\n  - {type: gain, name: G1, nodes: []}\n",
         {}, 0, 0,
         {"[TARVEX_YAML_W_PARAM_MEANING] Component 'R1' has an empty node list and is not built",
          "[TARVEX_YAML_W_PARAM_MEANING] Component 'G1' has an empty node list and is not built"}},
        // A node named by nothing could never be written again to connect to it.
        {"empty node name", "  - {type: r, name: R1, nodes: ['', 0], value: 1}\n",
         {"[TARVEX_YAML_E_PARAM_INVALID] R1.nodes[0] must be a non-empty node name"}, 0, 0},
        {"empty node name of a block", "  - {type: gain, name: G1, nodes: [a, \"\"]}\n",
         {"[TARVEX_YAML_E_PARAM_INVALID] G1.nodes[1] must be a non-empty node name"}, 0, 0},
        // A list or a mapping as a key of params names no parameter.
        {"list as a key of params",
         "  - {type: r, name: R1, nodes: [a, 0], value: 1, params: {[a]: 2}}\n",
         {"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'R1.params' (expected string key, got sequence)"}, 1, 1},
        {"mapping as a key of params",
         "  - {type: d, name: D1, nodes: [a, 0], params: {{k: 1}: 2, g_on: 2}}\n",
         {"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'D1.params' (expected string key, got map)"}, 1, 1},
        {"missing name", "  - {type: r, nodes: [a, 0], value: 1}\n", {"Component missing type or name"}, 0, 0},
        {"missing type", "  - {name: R1, nodes: [a, 0], value: 1}\n", {"Component missing type or name"}, 0, 0},
        {"null item", "  - ~\n", {"Component missing type or name"}, 0, 0},
        {"null type", "  - {type: ~, name: R1, nodes: [a, 0]}\n",
         {"[TARVEX_YAML_E_COMPONENT_UNSUPPORTED] Unsupported component type: null"}, 0, 0},
        {"ground names", "  - {type: r, name: R1, nodes: [GND, Gnd], value: 1}\n  - {type: r, name: R2, nodes: [0, x], value: 1}\n", {}, 1, 2},
    };
    // Each case parses its own text, so no case sees another's nodes or diagnostics. The case name
    // is streamed into every expectation to tell failures apart.
    for (const HeadCase& c : cases) {
        const Parsed parsed = parse(components(c.items));
        EXPECT_EQ(parsed.errors, c.errors) << c.name;
        EXPECT_EQ(parsed.warnings, c.warnings) << c.name;
        EXPECT_EQ(parsed.circuit.num_nodes(), c.nodes) << c.name;
        EXPECT_EQ(parsed.circuit.num_devices(), c.devices) << c.name;
    }
}

// Named as the component's other diagnostics are: by its name, or by its place in the list
// when it has none.
TEST(ComponentLoop, UnknownKeysOnlyInStrictMode) {
    // `extends` is unknown inside a component even though models accept it. The unnamed third item
    // is addressed as `components[2]`. In strict mode every unknown-field error is reported before
    // the missing-name error, and `R1` and `R2` are still built. The lenient parse reports only
    // the missing name.
    const std::string text = components("  - {type: r, name: R1, nodes: [a, 0], value: 1, colour: red, size: 2}\n"
                                        "  - {type: r, name: R2, nodes: [a, 0], value: 1, extends: base}\n"
                                        "  - {type: r, nodes: [a, 0], value: 1, tolerance: 5%}\n");
    const Parsed strict = parse(text, true);
    EXPECT_EQ(strict.errors, (Diagnostics{"[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'R1.colour'",
                                          "[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'R1.size'",
                                          "[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'R2.extends'",
                                          "[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'components[2].tolerance'",
                                          "Component missing type or name"}));
    EXPECT_EQ(strict.circuit.num_devices(), 2u);
    const Parsed lenient = parse(text, false);
    EXPECT_EQ(lenient.errors, (Diagnostics{"Component missing type or name"}));
    EXPECT_EQ(lenient.circuit.num_devices(), 2u);
}

// The chain is `rbase` to `rfast` to `cbig`. `R1` and `R3` take `rfast`'s 2k over `rbase`'s 1k,
// while `R2`'s own 3k beats the model. `cbig` switches the type to capacitor and overrides `ic` to
// 3. This shows up as `previous_voltage` 3.0 and a capacitance of 10u, that is 1e-5.
TEST(Models, InheritanceWithOverridesInStrictMode) {
    const Parsed parsed = parse(netlist("models:\n"
                                        "  rbase: {type: resistor, value: 1k, params: {ic: 1}}\n"
                                        "  rfast: {extends: rbase, value: 2k}\n"
                                        "  cbig: {extends: rfast, type: capacitor, value: 10u, params: {ic: 3}}\n"
                                        "components:\n"
                                        "  - {use: rfast, name: R1, nodes: [a, 0]}\n"
                                        "  - {use: rbase, name: R2, nodes: [a, 0], value: 3k}\n"
                                        "  - {use: rfast, name: R3, nodes: [b, 0]}\n"
                                        "  - {use: cbig, name: C1, nodes: [b, 0]}\n"));
    EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
    EXPECT_TRUE(parsed.warnings.empty());
    EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "R1").resistance(), 2000.0);
    EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "R2").resistance(), 3000.0);
    EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "R3").resistance(), 2000.0);
    EXPECT_DOUBLE_EQ(device<Capacitor>(parsed.circuit, "C1").capacitance(), 10e-6);
    EXPECT_DOUBLE_EQ(device<Capacitor>(parsed.circuit, "C1").previous_voltage, 3.0);
}

// `C1` overrides only `ic` inside `params`, keeping the model's `value` of 1u, and its own node
// list replaces the model's. `C2`, parsed afterwards, still sees `ic` 2 and node `a`, so a
// component's overrides never write back into the shared model. Ground `0` appears as index -1.
TEST(Models, NestedOverridesLeaveTheModelAsWritten) {
    const Parsed parsed = parse(netlist("models:\n"
                                        "  m: {type: capacitor, params: {value: 1u, ic: 2}, nodes: [a, 0]}\n"
                                        "components:\n"
                                        "  - {use: m, name: C1, params: {ic: 5}, nodes: [b, 0]}\n"
                                        "  - {use: m, name: C2}\n"));
    EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
    EXPECT_DOUBLE_EQ(device<Capacitor>(parsed.circuit, "C1").previous_voltage, 5.0);
    EXPECT_DOUBLE_EQ(device<Capacitor>(parsed.circuit, "C1").capacitance(), 1e-6);
    EXPECT_EQ(device_nodes(parsed.circuit, "C1"), (std::vector<int>{parsed.circuit.get_node("b"), -1}));
    EXPECT_DOUBLE_EQ(device<Capacitor>(parsed.circuit, "C2").previous_voltage, 2.0);
    EXPECT_EQ(device_nodes(parsed.circuit, "C2"), (std::vector<int>{parsed.circuit.get_node("a"), -1}));
}

// `A` and `B` extend each other. Only one cycle error is expected, naming `A`, although `A` is
// used twice and `B` once. `R1` and `R3` have no nodes of their own, and `x` can come only from
// `B`. So `B` is still merged into `A` once, with `A`'s value of 5 winning over `B`'s 7. `R4`
// names an unknown model and is skipped despite complete fields, so `z` never becomes a node.
// `C`'s missing parent draws no error, and `C`'s own keys build `R5`.
TEST(Models, CyclesUnknownModelsAndParents) {
    const Parsed parsed = parse(netlist("models:\n"
                                        "  A: {extends: B, type: resistor, value: 5}\n"
                                        "  B: {extends: A, value: 7, nodes: [x, 0]}\n"
                                        "  C: {extends: nowhere, type: resistor, value: 9, nodes: [y, 0]}\n"
                                        "components:\n"
                                        "  - {use: A, name: R1}\n"
                                        "  - {use: B, name: R2, type: r}\n"
                                        "  - {use: A, name: R3}\n"
                                        "  - {use: missing, name: R4, type: r, nodes: [z, 0], value: 1}\n"
                                        "  - {use: C, name: R5}\n"));
    EXPECT_EQ(parsed.errors, (Diagnostics{"Cyclic model inheritance for model: A", "Unknown model: missing"}));
    EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "R1").resistance(), 5.0);
    EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "R2").resistance(), 7.0);
    EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "R3").resistance(), 5.0);
    EXPECT_FALSE(has_device(parsed.circuit, "R4"));
    EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "R5").resistance(), 9.0);
    EXPECT_EQ(parsed.circuit.node_names(), (std::vector<std::string>{"x", "y"}));
}

// Each model `m`i overrides the value to i+1. So `m9999` gives 10000 and `m4999` gives 5000,
// checking that every link in the chain is applied and that resolution stays within the small
// stack.
TEST(Models, LongInheritanceChainsNeedNoDeepStack) {
    // Ten thousand links: a stack frame per link would not fit in the half MiB given.
    run_with_stack(512 * 1024, [] {
        std::string text = "models:\n  m0: {type: resistor, value: 1}\n";
        // Ten thousand models, `m0` through `m9999`, each extending the one before it.
        for (int i = 1; i < 10000; ++i) {
            text += "  m" + std::to_string(i) + ": {extends: m" + std::to_string(i - 1) + ", value: " +
                    std::to_string(i + 1) + "}\n";
        }
        text += "components:\n  - {use: m9999, name: R1, nodes: [a, 0]}\n  - {use: m4999, name: R2, nodes: [a, 0]}\n";
        const Parsed parsed = parse(netlist(text));
        EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
        EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "R1").resistance(), 10000.0);
        EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "R2").resistance(), 5000.0);
    });
}

// Each non-map parent is reported once at its `models` path, though `r1` is used by two
// components. A null parent reads as `got null`. The children's own keys still build their
// resistors with their own values.
TEST(Models, ParentThatIsNotAMappingIsReportedAndContributesNothing) {
    const Parsed parsed = parse(netlist("models:\n"
                                        "  listed: [1, 2]\n"
                                        "  empty: ~\n"
                                        "  r1: {extends: listed, type: resistor, value: 1}\n"
                                        "  r2: {extends: empty, type: resistor, value: 2}\n"
                                        "components:\n"
                                        "  - {use: r1, name: R1, nodes: [a, 0]}\n"
                                        "  - {use: r2, name: R2, nodes: [a, 0]}\n"
                                        "  - {use: r1, name: R3, nodes: [a, 0]}\n"));
    EXPECT_EQ(parsed.errors,
              (Diagnostics{"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'models.listed' (expected map, got sequence)",
                           "[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'models.empty' (expected map, got null)"}));
    EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "R1").resistance(), 1.0);
    EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "R2").resistance(), 2.0);
    EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "R3").resistance(), 1.0);
}

// A model is a set of keys: one given as anything else names itself once, and every
// component that uses it is skipped, as for a model that does not exist.
TEST(Models, UsedModelThatIsNotAMapping) {
    struct ModelCase {
        const char* value;
        const char* kind;
    };
    // Three forms are covered: a plain scalar, a scalar with a space, a sequence and null, which
    // should each give the kind named in the message.
    for (const ModelCase& c : {ModelCase{"5", "scalar"}, {"a resistor", "scalar"}, {"[type, resistor]", "sequence"},
                               {"~", "null"}}) {
        // `unused: 7` is also not a map but draws no error, so only a model that some component
        // uses is checked. `R2`, which uses no model, builds normally between the two skipped
        // components.
        const Parsed parsed = parse(netlist(std::string("models:\n  m: ") + c.value +
                                            "\n  unused: 7\n"
                                            "components:\n"
                                            "  - {use: m, name: R1, type: r, nodes: [a, 0], value: 1}\n"
                                            "  - {type: r, name: R2, nodes: [b, 0], value: 2}\n"
                                            "  - {use: m, name: R3, type: r, nodes: [c, 0], value: 3}\n"));
        EXPECT_EQ(parsed.errors, (Diagnostics{std::string("[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'models.m' "
                                                          "(expected map, got ") + c.kind + ")"}))
            << c.value;
        EXPECT_FALSE(has_device(parsed.circuit, "R1")) << c.value;
        EXPECT_FALSE(has_device(parsed.circuit, "R3")) << c.value;
        EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "R2").resistance(), 2.0) << c.value;
    }
}

// A `models` section that is not a map gives one plain error, and the components after it are
// still parsed and built.
TEST(Models, SectionThatIsNotAMap) {
    const Parsed parsed = parse(netlist("models: [a]\ncomponents:\n  - {type: r, name: R1, nodes: [a, 0], value: 1}\n"));
    EXPECT_EQ(parsed.errors, (Diagnostics{"models must be a map"}));
    EXPECT_EQ(parsed.circuit.num_devices(), 1u);
}

// Maps merge key by key and recursively (`nested.y` keeps `p` and takes `q: 3`). Sequences are
// replaced whole (`[1, 2]` becomes `[3]`), and a map overridden by a scalar becomes that scalar
// (`s`). New keys follow the base's keys (`b` comes last). If either side is not a map, the result
// is the override.
TEST(Models, DeepMergeRules) {
    const YAML::Node base = YAML::Load("{a: 1, list: [1, 2], nested: {x: 1, y: {p: 1, q: 2}}, s: {k: 1}}");
    const YAML::Node over = YAML::Load("{b: 2, list: [3], nested: {y: {q: 3}, z: 4}, s: 5}");
    // Captured before the merge. yaml-cpp node copies share their data, so any in-place write to
    // `base` during the merge would make the later comparison fail.
    const std::string base_text = flat(base);
    const YAML::Node merged = merge_yaml_maps(base, over);
    EXPECT_EQ(flat(merged), flat(YAML::Load("{a: 1, list: [3], nested: {x: 1, y: {p: 1, q: 3}, z: 4}, s: 5, b: 2}")));
    EXPECT_EQ(flat(base), base_text);
    EXPECT_EQ(flat(merge_yaml_maps(YAML::Load("[1]"), over)), flat(over));
    EXPECT_EQ(flat(merge_yaml_maps(base, YAML::Load("7"))), "7");
}

TEST(Models, SelfReferencingMappingsMergeInBoundedTime) {
    // Each anchor refers to its own map, so `n` and `m` contain the map itself. A merge that
    // followed every nested map without limit would never finish.
    const YAML::Node doc = YAML::Load("a: &x {n: *x, m: *x, v: 1}\nb: &y {n: *y, m: *y, v: 2}\n");
    const YAML::Node merged = merge_yaml_maps(doc["a"], doc["b"]);
    // The merged top level takes `v` from the override. Two steps down through `n` the value is
    // still 2, so the merge ends in finite time while the override's values still show at depth.
    EXPECT_EQ(merged["v"].as<std::string>(), "2");
    EXPECT_EQ(merged["n"]["n"]["v"].as<std::string>(), "2");
}
