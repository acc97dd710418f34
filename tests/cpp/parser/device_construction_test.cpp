/*
 * Tests how the YAML netlist parser turns component entries into circuit devices: unit-suffixed
 * numbers, fallback keys, defaults, channel polarity, waveform choice and switch-driver bindings.
 * They also check that unreadable, missing or non-finite values become diagnostics instead of
 * exceptions. Most tests build a small components list as text, parse it, and then inspect three
 * things on the result: its errors, its warnings and its circuit. Case tables are walked in loops,
 * and each assertion streams the case's input text, so a failure names the case that broke.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "parser_fixtures.hpp"
#include "parser_test_support.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::parser;
using namespace tarvex::v1::parser::testing;

// Parses the whole buck converter netlist and checks each device's values, its nodes and the
// single gate-to-switch binding.
TEST(DeviceConstruction, BuckConverter) {
    const Parsed parsed = parse(buck_converter_netlist);
    EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
    EXPECT_TRUE(parsed.warnings.empty()) << ::testing::PrintToString(parsed.warnings);
    const Circuit& circuit = parsed.circuit;

    // Ground has no entry here; in device_nodes it appears as -1, as D1's first terminal shows
    // below.
    EXPECT_EQ(circuit.node_names(), (std::vector<std::string>{"in", "gate", "sw", "out"}));
    EXPECT_EQ(circuit.num_devices(), 7u);
    // Only the two sources and the inductor add a branch current; the switch, diode, capacitor and
    // resistor add none.
    EXPECT_EQ(circuit.num_branches(), 3);  // Vin, Vgate, L1
    const int in = circuit.get_node("in");
    const int sw = circuit.get_node("sw");
    const int out = circuit.get_node("out");

    EXPECT_DOUBLE_EQ(device<VoltageSource>(circuit, "Vin").voltage(), 24.0);
    const PWMParams& pwm = device<PWMVoltageSource>(circuit, "Vgate").params();
    EXPECT_DOUBLE_EQ(pwm.v_high, 10.0);
    EXPECT_DOUBLE_EQ(pwm.v_low, 0.0);
    EXPECT_DOUBLE_EQ(pwm.frequency, 1e5);
    EXPECT_DOUBLE_EQ(pwm.duty, 0.5);
    // The map goes from driving source name to driven switch name.
    EXPECT_EQ(circuit.switch_driver_bindings,
              (std::unordered_map<std::string, std::string>{{"Vgate", "S1"}}));

    const IdealSwitch& s1 = device<IdealSwitch>(circuit, "S1");
    // The conductances are reciprocals of the on and off resistances: 1 / 0.01 Ω = 100 S and 1 /
    // 1e6 Ω = 1e-6 S.
    EXPECT_DOUBLE_EQ(s1.g_on, 100.0);  // 1 / 10 mOhm
    EXPECT_DOUBLE_EQ(s1.g_off, 1e-6);  // 1 / 1 MOhm
    // The switch starts open, so the PWM source decides when it first closes.
    EXPECT_FALSE(s1.is_closed());
    EXPECT_EQ(device_nodes(circuit, "S1"), (std::vector<int>{in, sw}));

    const IdealDiode& d1 = device<IdealDiode>(circuit, "D1");
    EXPECT_DOUBLE_EQ(d1.g_on, 1000.0);
    EXPECT_DOUBLE_EQ(d1.g_off, 1e-9);
    EXPECT_EQ(device_nodes(circuit, "D1"), (std::vector<int>{-1, sw}));

    EXPECT_DOUBLE_EQ(device<Inductor>(circuit, "L1").inductance(), 100e-6);
    EXPECT_EQ(device_nodes(circuit, "L1"), (std::vector<int>{sw, out}));
    EXPECT_DOUBLE_EQ(device<Capacitor>(circuit, "C1").capacitance(), 47e-6);
    // The output starts at its steady state, duty times the input voltage.
    EXPECT_DOUBLE_EQ(device<Capacitor>(circuit, "C1").previous_voltage, pwm.duty * 24.0);
    EXPECT_DOUBLE_EQ(device<Resistor>(circuit, "Rload").resistance(), 6.0);
}

// One diode case: the key text spliced into the component's flow map, and the conductances
// expected from it.
struct ConductanceCase {
    const char* keys;
    double g_on;
    double g_off;
};

TEST(DeviceConstruction, DiodeConductances) {
    // Case by case: no keys gives the defaults 1000 and 1e-9. ron 0.5 gives g_on = 1/0.5 = 2. An
    // explicit g_on of 7 beats ron. roff of 1meg gives g_off = 1e-6. An explicit g_off of 1n beats
    // roff. A ron of 0.25 nested under params is read like a top-level key, giving 4.
    for (const ConductanceCase& c : {ConductanceCase{"", 1000.0, 1e-9},
                                     {"ron: 0.5", 2.0, 1e-9},
                                     {"ron: 0.5, g_on: 7", 7.0, 1e-9},
                                     {"roff: 1meg", 1000.0, 1e-6},
                                     {"g_off: 1n, roff: 1", 1000.0, 1e-9},
                                     {"params: {ron: 0.25}", 4.0, 1e-9}}) {
        // The keys follow the nodes entry, so an empty string leaves only type, name and nodes.
        const Parsed parsed = parse(components(std::string("  - {type: d, name: D1, nodes: [a, 0], ") + c.keys + "}\n"));
        EXPECT_TRUE(parsed.errors.empty()) << c.keys;
        EXPECT_DOUBLE_EQ(device<IdealDiode>(parsed.circuit, "D1").g_on, c.g_on) << c.keys;
        EXPECT_DOUBLE_EQ(device<IdealDiode>(parsed.circuit, "D1").g_off, c.g_off) << c.keys;
    }
}

// Checks switch, MOSFET, IGBT, voltage-controlled switch, transformer, current source and snubber
// values from the mixed netlist.
TEST(DeviceConstruction, SwitchesAndTransistors) {
    const Parsed parsed = parse(mixed_netlist);
    EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
    const Circuit& circuit = parsed.circuit;

    const IdealSwitch& s2 = device<IdealSwitch>(circuit, "S2");
    EXPECT_TRUE(s2.is_closed());
    EXPECT_DOUBLE_EQ(s2.g_on, 1e6);
    EXPECT_DOUBLE_EQ(s2.g_off, 1e-12);

    const MOSFET::Params& m1 = device<MOSFET>(circuit, "M1").params();
    EXPECT_DOUBLE_EQ(m1.vth, 3.0);
    EXPECT_DOUBLE_EQ(m1.kp, 0.2);
    EXPECT_DOUBLE_EQ(m1.lambda_, 0.02);
    EXPECT_DOUBLE_EQ(m1.g_off, 1e-12);
    EXPECT_FALSE(m1.is_nmos);

    const IGBT::Params& q1 = device<IGBT>(circuit, "Q1").params();
    EXPECT_DOUBLE_EQ(q1.g_on, 1000.0);
    EXPECT_DOUBLE_EQ(q1.v_ce_sat, 2.0);
    EXPECT_DOUBLE_EQ(q1.vth, 5.0);

    const VoltageControlledSwitch& vs1 = device<VoltageControlledSwitch>(circuit, "VS1");
    EXPECT_DOUBLE_EQ(vs1.v_threshold, 1.0);
    EXPECT_DOUBLE_EQ(vs1.g_on, 1000.0);
    EXPECT_DOUBLE_EQ(vs1.g_off, 1e-9);

    // Below, snubber SN1 shows up only as the pair SN1__R and SN1__C; no device carries its own
    // name.
    EXPECT_DOUBLE_EQ(device<Transformer>(circuit, "T1").turns_ratio, 2.0);
    EXPECT_DOUBLE_EQ(device<CurrentSource>(circuit, "I1").current(), 1e-3);
    EXPECT_DOUBLE_EQ(device<Resistor>(circuit, "SN1__R").resistance(), 100.0);
    EXPECT_DOUBLE_EQ(device<Capacitor>(circuit, "SN1__C").capacitance(), 1e-9);
    EXPECT_FALSE(has_device(circuit, "SN1"));
}

// The MOSFET channel comes from the type name first, then from an is_nmos key.
TEST(DeviceConstruction, ChannelPolarity) {
    struct PolarityCase {
        const char* type_and_keys;
        bool is_nmos;
    };
    // pmos forces a P channel even with is_nmos: true, and PMOS shows the type match ignores case.
    // nmos gives N. For the generic m or mosfet types, is_nmos is read from the top level or from
    // params, YAML's no counts as false, and with no key the channel defaults to N.
    for (const PolarityCase& c : {PolarityCase{"type: pmos, is_nmos: true", false},
                                  {"type: PMOS", false},
                                  {"type: nmos", true},
                                  {"type: m, is_nmos: false", false},
                                  {"type: mosfet, params: {is_nmos: no}", false},
                                  {"type: m", true}}) {
        const Parsed parsed =
            parse(components(std::string("  - {name: M1, nodes: [g, d, 0], ") + c.type_and_keys + "}\n"));
        EXPECT_TRUE(parsed.errors.empty()) << c.type_and_keys;
        EXPECT_EQ(device<MOSFET>(parsed.circuit, "M1").params().is_nmos, c.is_nmos) << c.type_and_keys;
    }
}

// Values read as the library reads them but reported instead of thrown: the component is
// not built, the next one is.
TEST(DeviceConstruction, UnreadableValuesSkipTheirComponent) {
    // One unreadable component: its flow-map text and the single diagnostic it must produce.
    struct UnreadableCase {
        const char* component;
        std::string error;
    };
    // Builds the exact type-mismatch message, giving the key path, the expected kind and the YAML
    // node kind actually found.
    const auto mismatch = [](const std::string& path, const char* expected, const char* got) {
        return "[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at '" + path + "' (expected " + expected + ", got " +
               got + ")";
    };
    // Paths use the component name once it is readable; when the name itself or the whole entry is
    // unreadable, the path falls back to components[index].
    for (const UnreadableCase& c : {
             UnreadableCase{"{type: s, name: X, nodes: [a, 0], initial_state: closed}",
                            mismatch("X.initial_state", "boolean", "scalar")},
             UnreadableCase{"{type: m, name: X, nodes: [a, b, 0], is_nmos: p}", mismatch("X.is_nmos", "boolean", "scalar")},
             UnreadableCase{"{type: v, name: X, nodes: [a, 0], waveform: pwm}", mismatch("X.waveform", "map", "scalar")},
             UnreadableCase{"{type: v, name: X, nodes: [a, 0], waveform: {type: [pwm]}}",
                            mismatch("X.waveform.type", "string", "sequence")},
             UnreadableCase{"{type: [r], name: X, nodes: [a, 0], value: 1}", mismatch("X.type", "string", "sequence")},
             UnreadableCase{"{type: r, name: [X], nodes: [a, 0], value: 1}",
                            mismatch("components[0].name", "string", "sequence")},
             UnreadableCase{"{type: r, name: X, nodes: [a, {b: 1}], value: 1}",
                            mismatch("X.nodes[1]", "string", "map")},
             UnreadableCase{"5", mismatch("components[0]", "map", "scalar")},
         }) {
        // R2 follows each bad entry, to show that one bad component is skipped and parsing carries
        // on.
        const Parsed parsed = parse(components(std::string("  - ") + c.component + "\n" +
                                               "  - {type: r, name: R2, nodes: [c, 0], value: 1}\n"));
        // Exactly one diagnostic: the mismatch stops that component before any range check adds
        // more.
        EXPECT_EQ(parsed.errors, Diagnostics{c.error}) << c.component;
        EXPECT_FALSE(has_device(parsed.circuit, "X")) << c.component;
        EXPECT_TRUE(has_device(parsed.circuit, "R2")) << c.component;
    }
}

// One component per waveform path: typed PWM, untyped map, typed dc, sine, pulse, an unsupported
// type and a waveform that is a sequence.
TEST(DeviceConstruction, VoltageSourceWaveforms) {
    const Parsed parsed = parse(components(
        "  - {type: v, name: VP, nodes: [a, 0], waveform: {type: PWM, frequency: 20k}}\n"
        "  - {type: v, name: VD, nodes: [b, 0], value: 5, waveform: {frequency: 20k}}\n"
        "  - {type: v, name: VC, nodes: [c, 0], value: 5, waveform: {type: dc, value: 3}}\n"
        "  - {type: v, name: VS, nodes: [d, 0], waveform: {type: Sine, amplitude: 2, offset: 1, phase: 0.5}}\n"
        "  - {type: v, name: VU, nodes: [e, 0], waveform: {type: pulse, v_initial: -1, t_delay: 1u, t_rise: ~}}\n"
        "  - {type: v, name: VT, nodes: [f, 0], waveform: {type: triangle}}\n"
        "  - {type: v, name: VX, nodes: [g, 0], value: 2, waveform: [1, 2]}\n"));
    // Only the triangle source is reported, and its message carries no bracketed code; the
    // sequence waveform on VX raises nothing.
    EXPECT_EQ(parsed.errors, (Diagnostics{"Unsupported waveform type for voltage_source: triangle"}));
    const Circuit& circuit = parsed.circuit;

    // VP gets defaults for everything but its frequency; the type match ignores case, and the 20k
    // suffix gives 2e4.
    const PWMParams& pwm = device<PWMVoltageSource>(circuit, "VP").params();
    EXPECT_DOUBLE_EQ(pwm.frequency, 2e4);
    EXPECT_DOUBLE_EQ(pwm.v_high, 1.0);
    EXPECT_DOUBLE_EQ(pwm.duty, 0.5);
    // VD's waveform has no type and behaves as DC using the component value. VC's dc waveform
    // value of 3 overrides the component value of 5.
    EXPECT_DOUBLE_EQ(device<VoltageSource>(circuit, "VD").voltage(), 5.0);
    EXPECT_DOUBLE_EQ(device<VoltageSource>(circuit, "VC").voltage(), 3.0);
    const SineParams& sine = device<SineVoltageSource>(circuit, "VS").params();
    EXPECT_DOUBLE_EQ(sine.amplitude, 2.0);
    EXPECT_DOUBLE_EQ(sine.offset, 1.0);
    EXPECT_DOUBLE_EQ(sine.phase, 0.5);
    // The sine frequency was not given and defaults to 50.
    EXPECT_DOUBLE_EQ(sine.frequency, 50.0);
    const PulseParams& pulse = device<PulseVoltageSource>(circuit, "VU").params();
    EXPECT_DOUBLE_EQ(pulse.v_initial, -1.0);
    // 1u gives 1e-6. The null t_rise reads as 0, while the unset t_fall keeps its 1e-9 default.
    EXPECT_DOUBLE_EQ(pulse.t_delay, 1e-6);
    EXPECT_DOUBLE_EQ(pulse.t_rise, 0.0);
    EXPECT_DOUBLE_EQ(pulse.t_fall, 1e-9);
    EXPECT_DOUBLE_EQ(pulse.v_pulse, 1.0);
    EXPECT_FALSE(has_device(circuit, "VT"));
    // The refused source still registered its node, so the lookup succeeds.
    EXPECT_NO_THROW(circuit.get_node("f"));
    // The sequence waveform is ignored and the plain value 2 is used.
    EXPECT_DOUBLE_EQ(device<VoltageSource>(circuit, "VX").voltage(), 2.0);
    EXPECT_TRUE(circuit.switch_driver_bindings.empty());
}

// Checks which key names a PWM or pulse source's target switch, and in what order the keys are
// tried.
TEST(DeviceConstruction, DriverTargets) {
    struct TargetCase {
        const char* keys;
        const char* bound_to;  // nullptr: no binding
    };
    // target_component beats target, target_device works alone, and a target nested under params
    // is read. A target_component that is not a string falls back to target without an error. With
    // no key, no binding is made.
    for (const TargetCase& c : {TargetCase{"target: S1", "S1"},
                                {"target_component: S2, target: S1", "S2"},
                                {"target_device: S3", "S3"},
                                {"params: {target: S4}", "S4"},
                                {"target_component: [x], target: S1", "S1"},
                                {"", nullptr}}) {
        // Both switching kinds must resolve targets the same way.
        for (const char* kind : {"pulse", "pwm"}) {
            // The switches come after the source that drives them.
            const Parsed parsed = parse(components(std::string("  - {type: v, name: VG, nodes: [g, 0], ") + c.keys +
                                                   (std::string(c.keys).empty() ? "" : ", ") + "waveform: {type: " +
                                                   kind + "}}\n" + "  - {type: s, name: S1, nodes: [a, 0]}\n" +
                                                   "  - {type: s, name: S2, nodes: [a, 0]}\n" +
                                                   "  - {type: s, name: S3, nodes: [a, 0]}\n" +
                                                   "  - {type: s, name: S4, nodes: [a, 0]}\n"));
            EXPECT_TRUE(parsed.errors.empty()) << c.keys;
            if (c.bound_to == nullptr) {
                EXPECT_TRUE(parsed.circuit.switch_driver_bindings.empty()) << c.keys;
            } else {
                EXPECT_EQ(parsed.circuit.switch_driver_bindings,
                          (std::unordered_map<std::string, std::string>{{"VG", c.bound_to}}))
                    << c.keys << " " << kind;
            }
        }
    }
    // A source without an on/off state would leave its target as it stands: refused by name.
    const Parsed dc = parse(components("  - {type: v, name: VG, nodes: [g, 0], target: S1, value: 1}\n"
                                       "  - {type: v, name: VD, nodes: [d, 0], target: S1, waveform: {type: dc}}\n"
                                       "  - {type: v, name: VS, nodes: [h, 0], target: S1, waveform: {type: sine}}\n"
                                       "  - {type: s, name: S1, nodes: [a, 0]}\n"));
    // The refusal message for a source with no on/off state.
    const auto no_state = [](const std::string& source) {
        return "[TARVEX_YAML_E_PARAM_INVALID] Target 'S1' of '" + source +
               "' cannot be driven: only a PWM or pulse source drives a switch";
    };
    // A plain value, a dc waveform and a sine waveform are each refused, with one error per source
    // in component order.
    EXPECT_EQ(dc.errors, (Diagnostics{no_state("VG"), no_state("VD"), no_state("VS")}));
}

// Each component gives its main number under an alternative key, and each must still be read.
TEST(DeviceConstruction, ValuesFallBackToAlternativeKeys) {
    const Parsed parsed = parse(components("  - {type: r, name: R1, nodes: [a, 0], resistance: 1k}\n"
                                           "  - {type: c, name: C1, nodes: [a, 0], params: {capacitance: 2u}}\n"
                                           "  - {type: l, name: L1, nodes: [a, 0], inductance: 3m, ic: 0.5}\n"
                                           "  - {type: t, name: T1, nodes: [a, 0, b, 0], ratio: 4}\n"
                                           "  - {type: snubber_rc, name: SN, nodes: [a, 0], value: 10, capacitance: 1n}\n"
                                           "  - {type: r, name: R2, nodes: [a, 0], value: ~, resistance: 5}\n"));
    EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
    EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "R1").resistance(), 1000.0);
    EXPECT_DOUBLE_EQ(device<Capacitor>(parsed.circuit, "C1").capacitance(), 2e-6);
    EXPECT_DOUBLE_EQ(device<Inductor>(parsed.circuit, "L1").inductance(), 3e-3);
    // ic on an inductor becomes its starting current.
    EXPECT_DOUBLE_EQ(device<Inductor>(parsed.circuit, "L1").previous_current, 0.5);
    EXPECT_DOUBLE_EQ(device<Transformer>(parsed.circuit, "T1").turns_ratio, 4.0);
    EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "SN__R").resistance(), 10.0);
    // The null value counts as absent, so the resistance key supplies 5.
    EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "R2").resistance(), 5.0);
}

// A mistyped optional key or value is reported, yet the device is built with 0 in that value's
// place.
TEST(DeviceConstruction, ValuesOfTheWrongKindAreReportedAndStillBuilt) {
    const Parsed parsed = parse(components("  - {type: c, name: C1, nodes: [a, 0], value: 1u, ic: [1]}\n"
                                           "  - {type: i, name: I1, nodes: [a, 0], value: lots}\n"));
    EXPECT_EQ(parsed.errors,
              (Diagnostics{"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'C1.ic' (expected number, got sequence)",
                           "[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'I1.value' (expected number, got scalar)"}));
    EXPECT_DOUBLE_EQ(device<Capacitor>(parsed.circuit, "C1").previous_voltage, 0.0);
    EXPECT_DOUBLE_EQ(device<CurrentSource>(parsed.circuit, "I1").current(), 0.0);
}

// One entry that must fail: its text and the exact diagnostics expected, in order.
struct InvalidCase {
    std::string item;
    Diagnostics errors;
};

// Values a device cannot do without, or whose range it cannot use: an error naming
// component and key, nothing built, the nodes kept.
TEST(DeviceConstruction, MissingOrUnusableRequiredValues) {
    // Prefix shared by the range and missing-field messages.
    const std::string e = "[TARVEX_YAML_E_PARAM_INVALID] ";
    // A null value counts as missing. The text x first gives a type mismatch and is then refused
    // as 0. A snubber's value stands in for its resistance, so that key is named. A frequency of
    // 1e-320 is positive, yet its period is refused as not finite. When t_rise and t_fall are both
    // negative, only t_rise is reported.
    const std::vector<InvalidCase> cases{
        {"{type: r, name: R1, nodes: [a, 0]}", {e + "Missing required field 'R1.value'"}},
        {"{type: r, name: R1, nodes: [a, 0], value: ~}", {e + "Missing required field 'R1.value'"}},
        {"{type: r, name: R1, nodes: [a, 0], value: 0}", {e + "value must be finite and non-zero for R1"}},
        {"{type: r, name: R1, nodes: [a, 0], resistance: inf}", {e + "value must be finite and non-zero for R1"}},
        {"{type: r, name: R1, nodes: [a, 0], value: x}",
         {"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'R1.value' (expected number, got scalar)",
          e + "value must be finite and non-zero for R1"}},
        {"{type: c, name: C1, nodes: [a, 0], ic: 1}", {e + "Missing required field 'C1.value'"}},
        {"{type: l, name: L1, nodes: [a, 0]}", {e + "Missing required field 'L1.value'"}},
        {"{type: t, name: T1, nodes: [a, 0, b, 0]}", {e + "Missing required field 'T1.turns_ratio'"}},
        {"{type: snubber, name: SN, nodes: [a, 0], capacitance: 1n}", {e + "Missing required field 'SN.resistance'"}},
        {"{type: snubber, name: SN, nodes: [a, 0], value: 0, capacitance: 1n}",
         {e + "resistance must be finite and non-zero for SN"}},
        {"{type: snubber, name: SN, nodes: [a, 0], resistance: 1}", {e + "Missing required field 'SN.capacitance'"}},
        {"{type: d, name: D1, nodes: [a, 0], ron: 0}", {e + "ron must be > 0 for D1"}},
        {"{type: d, name: D1, nodes: [a, 0], ron: -1}", {e + "ron must be > 0 for D1"}},
        {"{type: d, name: D1, nodes: [a, 0], roff: 0}", {e + "roff must be > 0 for D1"}},
        {"{type: s, name: S1, nodes: [a, 0], ron: 0}", {e + "ron must be > 0 for S1"}},
        {"{type: s, name: S1, nodes: [a, 0], params: {roff: 0}}", {e + "roff must be > 0 for S1"}},
        {"{type: v, name: P1, nodes: [a, 0], waveform: {type: pwm, frequency: 0}}",
         {e + "P1.waveform.frequency must be > 0"}},
        {"{type: v, name: P1, nodes: [a, 0], waveform: {type: pwm, frequency: -10k}}",
         {e + "P1.waveform.frequency must be > 0"}},
        {"{type: v, name: P1, nodes: [a, 0], waveform: {type: pwm, frequency: 1e-320}}",
         {e + "P1.waveform.frequency must be large enough for a finite period"}},
        {"{type: v, name: P1, nodes: [a, 0], waveform: {type: pwm, dead_time: -1u}}",
         {e + "P1.waveform.dead_time must be >= 0"}},
        {"{type: v, name: P1, nodes: [a, 0], target: S1, waveform: {type: pulse, t_width: -1u}}",
         {e + "P1.waveform.t_width must be >= 0"}},
        {"{type: v, name: P1, nodes: [a, 0], waveform: {type: pulse, period: -1m}}",
         {e + "P1.waveform.period must be >= 0"}},
        {"{type: v, name: P1, nodes: [a, 0], waveform: {type: pulse, t_delay: -1e300}}",
         {e + "P1.waveform.t_delay is too far below zero to place the pulse's edges"}},
        {"{type: v, name: P1, nodes: [a, 0], waveform: {type: pulse, t_rise: -1n, t_fall: -1n}}",
         {e + "P1.waveform.t_rise must be >= 0"}},
    };
    // Each case is parsed alone, so a device count of zero means that one entry built nothing.
    for (const InvalidCase& c : cases) {
        const Parsed parsed = parse(components("  - " + c.item + "\n"));
        EXPECT_EQ(parsed.errors, c.errors) << c.item;
        EXPECT_EQ(parsed.circuit.num_devices(), 0u) << c.item;
        EXPECT_TRUE(parsed.circuit.switch_driver_bindings.empty()) << c.item;
        // Nodes named by the refused entry are still created, so the count stays at one or more.
        EXPECT_GE(parsed.circuit.num_nodes(), 1) << c.item;
    }
}

// A number that is not finite (NaN, an infinity, or a value whose suffix overflows) is an
// error at its path; the component builds nothing, neither device nor virtual component.
TEST(DeviceConstruction, ValuesThatAreNotFiniteAreRefused) {
    const std::string e = "[TARVEX_YAML_E_PARAM_INVALID] ";
    // Non-finite values come from nan, inf, the overflowing literal 1e999, and 1e300 with the T
    // suffix, which scales it past the double range. Messages name the key as the parser knows it:
    // lambda_ is reported as lambda, trip as trip_current, and an l type's inductance as value.
    // 1e-320 is refused under the non-zero message for turns_ratio, resistance and ron.
    const std::vector<InvalidCase> cases{
        {"{type: v, name: V1, nodes: [a, 0], value: nan}", {e + "V1.value must be finite"}},
        {"{type: v, name: V1, nodes: [a, 0], waveform: {type: dc, value: inf}}",
         {e + "V1.waveform.value must be finite"}},
        {"{type: v, name: V1, nodes: [a, 0], waveform: {type: pwm, frequency: inf}}",
         {e + "V1.waveform.frequency must be finite"}},
        {"{type: v, name: V1, nodes: [a, 0], waveform: {type: pwm, duty: nan}}",
         {e + "V1.waveform.duty must be finite"}},
        {"{type: v, name: V1, nodes: [a, 0], waveform: {type: sine, amplitude: 1e999}}",
         {e + "V1.waveform.amplitude must be finite"}},
        {"{type: v, name: V1, nodes: [a, 0], target: S1, waveform: {type: pulse, period: -inf}}",
         {e + "V1.waveform.period must be finite"}},
        {"{type: i, name: I1, nodes: [a, 0], value: 1e300T}", {e + "I1.value must be finite"}},
        {"{type: c, name: C1, nodes: [a, 0], value: inf}", {e + "C1.value must be finite"}},
        {"{type: c, name: C1, nodes: [a, 0], value: 1u, ic: nan}", {e + "C1.ic must be finite"}},
        {"{type: l, name: L1, nodes: [a, 0], inductance: -inf}", {e + "L1.value must be finite"}},
        {"{type: t, name: T1, nodes: [a, 0, b, 0], turns_ratio: nan}",
         {e + "turns_ratio must be finite and non-zero for T1"}},
        {"{type: t, name: T1, nodes: [a, 0, b, 0], ratio: 0}", {e + "turns_ratio must be finite and non-zero for T1"}},
        {"{type: t, name: T1, nodes: [a, 0, b, 0], turns_ratio: 1e-320}",
         {e + "turns_ratio must be finite and non-zero for T1"}},
        {"{type: r, name: R1, nodes: [a, 0], value: 1e-320}", {e + "value must be finite and non-zero for R1"}},
        {"{type: snubber, name: SN, nodes: [a, 0], value: 1, capacitance: nan}", {e + "SN.capacitance must be finite"}},
        {"{type: s, name: S1, nodes: [a, 0], g_on: nan}", {e + "S1.g_on must be finite"}},
        {"{type: s, name: S1, nodes: [a, 0], ron: 1e-320}", {e + "ron must be finite and non-zero for S1"}},
        {"{type: d, name: D1, nodes: [a, 0], g_off: inf}", {e + "D1.g_off must be finite"}},
        {"{type: d, name: D1, nodes: [a, 0], ron: nan}", {e + "D1.ron must be finite"}},
        {"{type: vcswitch, name: S1, nodes: [c, a, 0], v_threshold: nan}", {e + "S1.v_threshold must be finite"}},
        {"{type: m, name: M1, nodes: [g, a, 0], params: {lambda_: inf}}", {e + "M1.lambda must be finite"}},
        {"{type: igbt, name: Q1, nodes: [g, a, 0], g_on: inf}", {e + "Q1.g_on must be finite"}},
        {"{type: bjt_npn, name: Q1, nodes: [b, a, 0], beta: inf}", {e + "Q1.beta must be finite"}},
        {"{type: relay, name: K1, nodes: [p, 0, a, b, c], pickup_current: nan}",
         {e + "K1.pickup_current must be finite"}},
        {"{type: scr, name: X1, nodes: [g, a, 0], g_on: nan}", {e + "X1.g_on must be finite"}},
        {"{type: fuse, name: F1, nodes: [a, b], rating: inf}", {e + "F1.rating must be finite"}},
        {"{type: breaker, name: B1, nodes: [a, b], trip: nan}", {e + "B1.trip_current must be finite"}},
        {"{type: saturable_inductor, name: L1, nodes: [a, 0], inductance: inf}", {e + "L1.inductance must be finite"}},
        {"{type: saturable_inductor, name: L1, nodes: [a, 0], inductance: 1m, saturation_exponent: nan}",
         {e + "L1.saturation_exponent must be finite"}},
        {"{type: coupled_inductor, name: K1, nodes: [a, 0, b, 0], coupling: nan}", {e + "K1.coupling must be finite"}},
        {"{type: coupled_inductor, name: K1, nodes: [a, 0, b, 0], l1: inf}", {e + "K1.l1 must be finite"}},
    };
    for (const InvalidCase& c : cases) {
        const Parsed parsed = parse(components("  - " + c.item + "\n"));
        EXPECT_EQ(parsed.errors, c.errors) << c.item;
        EXPECT_EQ(parsed.circuit.num_devices(), 0u) << c.item;
        // Multi-device types such as snubbers and coupled inductors must not leave a virtual
        // component behind.
        EXPECT_EQ(parsed.circuit.num_virtual_components(), 0u) << c.item;
        EXPECT_TRUE(parsed.circuit.switch_driver_bindings.empty()) << c.item;
        // A refusal is an error only, with no extra warning.
        EXPECT_TRUE(parsed.warnings.empty()) << c.item;
        EXPECT_GE(parsed.circuit.num_nodes(), 1) << c.item;
    }
}

// The finite check is not a sign check: negative sources, capacitance and turns ratio pass, and
// 1e-300 Ω is accepted although 1e-320 is not.
TEST(DeviceConstruction, FiniteValuesOfAnySignAreStillBuilt) {
    const Parsed parsed = parse(components("  - {type: v, name: V1, nodes: [a, 0], value: -1e300}\n"
                                           "  - {type: i, name: I1, nodes: [a, 0], value: -2m}\n"
                                           "  - {type: c, name: C1, nodes: [a, 0], value: -1u}\n"
                                           "  - {type: t, name: T1, nodes: [a, 0, b, 0], turns_ratio: -0.5}\n"
                                           "  - {type: r, name: R1, nodes: [b, 0], value: 1e-300}\n"));
    EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
    EXPECT_DOUBLE_EQ(device<VoltageSource>(parsed.circuit, "V1").voltage(), -1e300);
    EXPECT_DOUBLE_EQ(device<CurrentSource>(parsed.circuit, "I1").current(), -2e-3);
    EXPECT_DOUBLE_EQ(device<Capacitor>(parsed.circuit, "C1").capacitance(), -1e-6);
    EXPECT_DOUBLE_EQ(device<Transformer>(parsed.circuit, "T1").turns_ratio, -0.5);
    EXPECT_DOUBLE_EQ(device<Resistor>(parsed.circuit, "R1").resistance(), 1e-300);
}

// Calls the parser directly, because the point is that load_string returns normally and the empty
// name is only recorded.
TEST(DeviceConstruction, EmptyNameIsADiagnosticNotAnException) {
    YamlParser parser;
    const auto [circuit, options] =
        parser.load_string(components("  - {type: v, name: '', nodes: [g, 0], target: S1, waveform: {type: pulse}}\n"
                                      "  - {type: r, name: R1, nodes: [g, 0], value: 1}\n"));
    // The message carries no bracketed code, and it is the only error even though the unnamed
    // source had a pulse target.
    EXPECT_EQ(parser.errors(), (Diagnostics{"Component missing type or name"}));
    // Only R1 is built, and the skipped source leaves no binding for S1.
    EXPECT_EQ(circuit.num_devices(), 1u);
    EXPECT_TRUE(circuit.switch_driver_bindings.empty());
}
