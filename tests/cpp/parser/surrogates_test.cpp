/*
 * Tests how the YAML netlist parser stands in for component types it does not model directly:
 * bipolar transistors become MOSFETs, thyristors, triacs, fuses, breakers and relays become ideal
 * switches, and saturable and coupled inductors become inductors. Each test builds a components
 * list from one-line items, or uses the shared mixed_netlist, and parses it. It then checks the
 * resulting circuit's devices, the virtual companion record stored under the component's name, and
 * the exact warning and error strings. Failed validation must leave no device and no companion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "parser_fixtures.hpp"
#include "parser_test_support.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::parser;
using namespace tarvex::v1::parser::testing;

namespace {

// Diagnostic prefixes are compared as exact strings, so the trailing space is part of each prefix
// and the message follows it directly.
const std::string surrogate_code = "[TARVEX_YAML_W_COMPONENT_SURROGATE] ";
const std::string virtual_code = "[TARVEX_YAML_W_COMPONENT_VIRTUAL] ";

// One row of the substitution table: the YAML item, the device names it must produce, its single
// expected warning and its expected companion type.
struct SurrogateCase {
    // A one-line flow mapping; node_list requires it to contain "nodes: [" followed by names
    // separated exactly by ", ".
    std::string item;
    std::vector<std::string> devices;  // names of the devices built
    std::string warning;
    const char* virtual_type;  // nullptr: no virtual companion
};

// The node names of a one-line component item, in netlist order.
std::vector<std::string> node_list(const std::string& item) {
    // 8 is the length of "nodes: [", so begin points at the first node name; the item must contain
    // that marker.
    const std::size_t begin = item.find("nodes: [") + 8;
    const std::string list = item.substr(begin, item.find(']', begin) - begin);
    std::vector<std::string> names;
    // The <= bound makes the last name, which has no ", " after it, get pushed. For "b, c, 0"
    // (size 7): start 0 gives "b", start 3 gives "c", then find fails and is clamped to 7, giving
    // "0", and start 9 ends the loop. An empty list yields one empty name.
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(", ", start), list.size());
        names.push_back(list.substr(start, comma - start));
        start = comma + 2;
    }
    return names;
}

}  // namespace

// Besides the expected devices, every case must parse without errors and emit exactly one warning.
// The companion check differs: bipolar types must have none, and every other type must have
// exactly one, whose nodes match the item's node order.
TEST(Surrogates, EachTypeBuildsItsSubstituteWithOneWarning) {
    // The warnings show type spellings being normalised: "BJT-PNP" becomes bjt_pnp and
    // "circuit-breaker" becomes circuit_breaker. Relays split into __no and __nc switches, and
    // coupled inductors into __L1 and __L2 inductors.
    const std::vector<SurrogateCase> cases{
        {"{type: bjt_npn, name: X, nodes: [b, c, 0]}", {"X"},
         surrogate_code + "Component 'X' (bjt_npn) mapped to MOSFET surrogate model", nullptr},
        {"{type: BJT-PNP, name: X, nodes: [b, c, 0]}", {"X"},
         surrogate_code + "Component 'X' (bjt_pnp) mapped to MOSFET surrogate model", nullptr},
        {"{type: thyristor, name: X, nodes: [g, a, k]}", {"X"},
         surrogate_code + "Component 'X' (thyristor) mapped to switch surrogate with latching event controller",
         "thyristor"},
        {"{type: triac, name: X, nodes: [g, a, k]}", {"X"},
         surrogate_code + "Component 'X' (triac) mapped to switch surrogate with latching event controller", "triac"},
        {"{type: fuse, name: X, nodes: [a, b]}", {"X"},
         surrogate_code + "Component 'X' (fuse) mapped to switch surrogate with event controller", "fuse"},
        {"{type: circuit-breaker, name: X, nodes: [a, b]}", {"X"},
         surrogate_code + "Component 'X' (circuit_breaker) mapped to switch surrogate with event controller",
         "circuit_breaker"},
        {"{type: relay, name: X, nodes: [cp, cn, com, no, nc]}", {"X__no", "X__nc"},
         surrogate_code + "Component 'X' (relay) mapped to dual-switch surrogate with event controller", "relay"},
        {"{type: saturable_inductor, name: X, nodes: [a, b], value: 1m}", {"X"},
         virtual_code + "Component 'X' (saturable_inductor) registered with nonlinear inductance controller",
         "saturable_inductor"},
        {"{type: coupled_inductor, name: X, nodes: [a, 0, b, 0]}", {"X__L1", "X__L2"},
         virtual_code + "Component 'X' (coupled_inductor) expanded to coupled inductor pair", "coupled_inductor"},
    };
    for (const SurrogateCase& c : cases) {
        // The "  - " prefix makes the item one entry of the YAML sequence that components wraps.
        const Parsed parsed = parse(components("  - " + c.item + "\n"));
        EXPECT_TRUE(parsed.errors.empty()) << c.item << ::testing::PrintToString(parsed.errors);
        EXPECT_EQ(parsed.warnings, (Diagnostics{c.warning})) << c.item;
        EXPECT_EQ(parsed.circuit.num_devices(), c.devices.size()) << c.item;
        for (const std::string& name : c.devices) {
            EXPECT_TRUE(has_device(parsed.circuit, name)) << c.item << " " << name;
        }
        // The companion is looked up by the item's own name "X", even when the built devices carry
        // suffixes.
        const VirtualComponent* companion = virtual_component(parsed.circuit, "X");
        if (c.virtual_type == nullptr) {
            EXPECT_EQ(companion, nullptr) << c.item;
            continue;
        }
        ASSERT_NE(companion, nullptr) << c.item;
        EXPECT_EQ(parsed.circuit.virtual_component_list.size(), 1u);
        EXPECT_EQ(companion->type, c.virtual_type);
        std::vector<int> netlist_nodes;
        // The companion keeps every node written in the item, ground "0" included. That holds for
        // the relay too, whose switches use only three of its five terminals.
        for (const std::string& node : node_list(c.item)) {
            netlist_nodes.push_back(parsed.circuit.get_node(node));
        }
        EXPECT_EQ(companion->nodes, netlist_nodes) << c.item;
    }
}

// The expected kp values equal beta / 1000: 100 gives 0.1, 0.0001 gives 1e-6 and 2000 gives 2.0. A
// missing beta gives 0.1, the same as beta 100. vth comes from vbe_on, lambda_ is always 0.01, and
// pnp gives a PMOS.
TEST(Surrogates, BipolarTransistorGain) {
    struct BetaCase {
        const char* keys;
        double kp;
    };
    // With empty keys the item ends in "vbe_on: 0.7, }"; the loop still expects the defaulted kp
    // for that form.
    for (const BetaCase& c : {BetaCase{"beta: 100", 0.1}, {"beta: 0.0001", 1e-6}, {"beta: 2000", 2.0}, {"", 0.1}}) {
        const Parsed parsed =
            parse(components(std::string("  - {type: bjt_pnp, name: Q1, nodes: [b, c, e], vbe_on: 0.7, ") + c.keys +
                             "}\n"));
        const MOSFET::Params& params = device<MOSFET>(parsed.circuit, "Q1").params();
        EXPECT_DOUBLE_EQ(params.kp, c.kp) << c.keys;
        EXPECT_DOUBLE_EQ(params.vth, 0.7) << c.keys;
        EXPECT_DOUBLE_EQ(params.lambda_, 0.01) << c.keys;
        EXPECT_FALSE(params.is_nmos) << c.keys;
    }
    // A non-positive beta is an error rather than a warning, and no MOSFET is built.
    const Parsed rejected = parse(components("  - {type: bjt_npn, name: Q1, nodes: [b, c, e], beta: -1}\n"));
    EXPECT_EQ(rejected.errors, (Diagnostics{"[TARVEX_YAML_E_PARAM_INVALID] beta must be > 0 for Q1"}));
    EXPECT_TRUE(rejected.warnings.empty());
    EXPECT_EQ(rejected.circuit.num_devices(), 0u);
    // The three node names are still registered even though the device is rejected.
    EXPECT_EQ(rejected.circuit.num_nodes(), 3);
}

// With no latch_current given, it is 1.2 times holding_current, so 0.1 gives 0.12. The switch
// starts open, matching initial_closed 0, and spans only nodes a and c.
TEST(Surrogates, ThyristorLatchCurrentDefaultsAboveHoldingCurrent) {
    const Parsed parsed = parse(mixed_netlist);
    const VirtualComponent* scr = virtual_component(parsed.circuit, "SCR1");
    ASSERT_NE(scr, nullptr);
    EXPECT_EQ(scr->numeric_params, (Numeric{{"gate_threshold", 1.0},
                                            {"holding_current", 0.1},
                                            {"latch_current", 1.2 * 0.1},
                                            {"g_on", 1e4},
                                            {"g_off", 1e-9},
                                            {"initial_closed", 0.0}}));
    EXPECT_EQ(scr->metadata, (Metadata{{"target_component", "SCR1"}}));
    EXPECT_FALSE(device<IdealSwitch>(parsed.circuit, "SCR1").is_closed());
    EXPECT_EQ(device_nodes(parsed.circuit, "SCR1"),
              (std::vector<int>{parsed.circuit.get_node("a"), parsed.circuit.get_node("c")}));
}

// For fuses, "blown", "Tripped" (matched regardless of case) and "no" open the switch, and
// "closed" or no key leaves it closed. A non-scalar value such as [x] falls back to closed without
// an error, and "breaker" is accepted as a type. For relays, the default and "open" mean
// de-energised: __no open and __nc closed. "closed", "Energized" and "yes" invert both.
TEST(Surrogates, ContactStates) {
    struct StateCase {
        const char* item;
        const char* switch_name;
        bool closed;
    };
    for (const StateCase& c :
         {StateCase{"{type: fuse, name: F, nodes: [a, b]}", "F", true},
          {"{type: fuse, name: F, nodes: [a, b], initial_state: blown}", "F", false},
          {"{type: fuse, name: F, nodes: [a, b], initial_state: Tripped}", "F", false},
          {"{type: fuse, name: F, nodes: [a, b], initial_state: no}", "F", false},
          {"{type: fuse, name: F, nodes: [a, b], initial_state: closed}", "F", true},
          {"{type: breaker, name: F, nodes: [a, b], initial_state: [x]}", "F", true},
          {"{type: relay, name: K, nodes: [p, n, c, o, x]}", "K__no", false},
          {"{type: relay, name: K, nodes: [p, n, c, o, x]}", "K__nc", true},
          {"{type: relay, name: K, nodes: [p, n, c, o, x], initial_state: closed}", "K__no", true},
          {"{type: relay, name: K, nodes: [p, n, c, o, x], initial_state: closed}", "K__nc", false},
          {"{type: relay, name: K, nodes: [p, n, c, o, x], initial_state: Energized}", "K__no", true},
          {"{type: relay, name: K, nodes: [p, n, c, o, x], initial_state: open}", "K__no", false},
          {"{type: relay, name: K, nodes: [p, n, c, o, x], initial_state: yes}", "K__no", true}}) {
        const Parsed parsed = parse(components(std::string("  - ") + c.item + "\n"));
        EXPECT_TRUE(parsed.errors.empty()) << c.item;
        EXPECT_EQ(device<IdealSwitch>(parsed.circuit, c.switch_name).is_closed(), c.closed) << c.item;
    }
}

// Conductances are reciprocals: a contact_resistance of 10m gives g_on 100, and a roff of 1meg
// gives g_off 1e-6. Both contacts share the com node as their first terminal.
TEST(Surrogates, RelayWiringAndCompanion) {
    const Parsed parsed = parse(components("  - {type: relay, name: K1, nodes: [cp, cn, com, no, nc], "
                                           "contact_resistance: 10m, roff: 1meg, pickup_current: 20m}\n"));
    const Circuit& circuit = parsed.circuit;
    const int com = circuit.get_node("com");
    EXPECT_EQ(device_nodes(circuit, "K1__no"), (std::vector<int>{com, circuit.get_node("no")}));
    EXPECT_EQ(device_nodes(circuit, "K1__nc"), (std::vector<int>{com, circuit.get_node("nc")}));
    EXPECT_DOUBLE_EQ(device<IdealSwitch>(circuit, "K1__no").g_on, 100.0);
    EXPECT_DOUBLE_EQ(device<IdealSwitch>(circuit, "K1__nc").g_off, 1e-6);
    const VirtualComponent* relay = virtual_component(circuit, "K1");
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(relay->nodes.size(), 5u);
    EXPECT_EQ(relay->numeric_params,
              (Numeric{{"initial_closed", 0.0}, {"g_on", 100.0}, {"g_off", 1e-6}, {"pickup_current", 0.02}}));
    // The plain target_component entry points at the normally-open switch.
    EXPECT_EQ(relay->metadata, (Metadata{{"target_component", "K1__no"},
                                         {"target_component_no", "K1__no"},
                                         {"target_component_nc", "K1__nc"}}));

    // ron 0 would give no finite reciprocal, so g_on falls back to 1e4 with no error.
    const Parsed fallback = parse(components("  - {type: relay, name: K2, nodes: [a, b, c, d, e], ron: 0}\n"));
    EXPECT_TRUE(fallback.errors.empty());
    EXPECT_DOUBLE_EQ(device<IdealSwitch>(fallback.circuit, "K2__no").g_on, 1e4);
}

// Fuse and breaker companions share the g_on 1e4 and g_off 1e-9 defaults, and each adds its own
// rating: blow_i2t for the fuse, trip_current for the breaker.
TEST(Surrogates, ProtectionRatings) {
    const Parsed parsed = parse(mixed_netlist);
    const VirtualComponent* fuse = virtual_component(parsed.circuit, "F1");
    ASSERT_NE(fuse, nullptr);
    EXPECT_EQ(fuse->numeric_params, (Numeric{{"g_on", 1e4}, {"g_off", 1e-9}, {"initial_closed", 0.0}, {"blow_i2t", 5.0}}));
    const VirtualComponent* breaker = virtual_component(parsed.circuit, "CB1");
    ASSERT_NE(breaker, nullptr);
    EXPECT_EQ(breaker->type, "circuit_breaker");
    EXPECT_EQ(breaker->numeric_params,
              (Numeric{{"g_on", 1e4}, {"g_off", 1e-9}, {"initial_closed", 1.0}, {"trip_current", 10.0}}));
    EXPECT_EQ(breaker->metadata, (Metadata{{"target_component", "CB1"}}));
}

TEST(Surrogates, SaturableInductor) {
    const Parsed parsed = parse(mixed_netlist);
    const VirtualComponent* sat = virtual_component(parsed.circuit, "LS1");
    ASSERT_NE(sat, nullptr);
    EXPECT_EQ(sat->numeric_params,
              (Numeric{{"inductance", 1e-3}, {"saturation_current", 2.0}, {"saturation_inductance", 0.2 * 1e-3}}));
    // The device itself keeps the nominal inductance; the saturation values live only in the
    // companion.
    EXPECT_DOUBLE_EQ(device<Inductor>(parsed.circuit, "LS1").inductance(), 1e-3);

    const std::string e = "[TARVEX_YAML_E_PARAM_INVALID] ";
    // A missing value and a negative inductance give the same error. saturation_inductance must
    // lie in (0, inductance]: 2m against 1m is too large, and 0 is excluded.
    for (auto [keys, error] : std::vector<std::pair<std::string, std::string>>{
             {"", e + "inductance must be > 0 for X"},
             {"inductance: -1m", e + "inductance must be > 0 for X"},
             {"value: 1m, saturation_current: 0", e + "saturation_current must be > 0 for X"},
             {"value: 1m, saturation_inductance: 2m", e + "saturation_inductance must be in (0, inductance] for X"},
             {"value: 1m, saturation_inductance: 0", e + "saturation_inductance must be in (0, inductance] for X"}}) {
        const Parsed rejected =
            parse(components("  - {type: saturable_inductor, name: X, nodes: [a, b]" +
                             (keys.empty() ? std::string() : ", " + keys) + "}\n"));
        EXPECT_EQ(rejected.errors, (Diagnostics{error})) << keys;
        EXPECT_TRUE(rejected.warnings.empty()) << keys;
        EXPECT_EQ(rejected.circuit.num_devices(), 0u) << keys;
        EXPECT_TRUE(rejected.circuit.virtual_component_list.empty()) << keys;
    }
}

TEST(Surrogates, CoupledInductorCoupling) {
    // k = M / sqrt(L1 L2) = 1.8 mH / 2 mH
    const Parsed parsed = parse(mixed_netlist);
    const VirtualComponent* pair = virtual_component(parsed.circuit, "LC1");
    ASSERT_NE(pair, nullptr);
    // The coupling is stored under both "coupling" and "k" with the same value.
    EXPECT_DOUBLE_EQ(pair->numeric_params.at("coupling"), 0.9);
    EXPECT_DOUBLE_EQ(pair->numeric_params.at("k"), 0.9);
    EXPECT_DOUBLE_EQ(pair->numeric_params.at("l1"), 1e-3);
    EXPECT_DOUBLE_EQ(pair->numeric_params.at("l2"), 4e-3);
    EXPECT_EQ(pair->metadata, (Metadata{{"target_component_1", "LC1__L1"}, {"target_component_2", "LC1__L2"}}));
    EXPECT_DOUBLE_EQ(device<Inductor>(parsed.circuit, "LC1__L2").inductance(), 4e-3);

    // "coupledinductor" is an accepted spelling. ic_primary and ic2 set each inductor's starting
    // current.
    const Parsed defaults = parse(components("  - {type: coupledinductor, name: X, nodes: [a, 0, b, 0], l1: 2m, "
                                             "ic_primary: 1, ic2: 2}\n"));
    const VirtualComponent* defaulted = virtual_component(defaults.circuit, "X");
    ASSERT_NE(defaulted, nullptr);
    // With no l2 given, it takes the value of l1 (2m). Without k or a mutual inductance, coupling
    // defaults to 0.98.
    EXPECT_DOUBLE_EQ(defaulted->numeric_params.at("l2"), 2e-3);
    EXPECT_DOUBLE_EQ(defaulted->numeric_params.at("coupling"), 0.98);
    EXPECT_DOUBLE_EQ(device<Inductor>(defaults.circuit, "X__L1").previous_current, 1.0);
    EXPECT_DOUBLE_EQ(device<Inductor>(defaults.circuit, "X__L2").previous_current, 2.0);

    const std::string e = "[TARVEX_YAML_E_PARAM_INVALID] ";
    // With a mutual inductance of 2m on 1m and 4m, k = 2 / 2 = 1, which is over the 0.999 limit. A
    // k of -1 fails too, because the bound is on |k|. A negative l2 and "inductance: 0" both give
    // the l1/l2 error.
    for (auto [keys, error] : std::vector<std::pair<std::string, std::string>>{
             {"l1: 1m, l2: 4m, mutual_inductance: 2m", e + "coupling must satisfy |k| <= 0.999 for X"},
             {"k: -1", e + "coupling must satisfy |k| <= 0.999 for X"},
             {"l1: 1m, l2: -1m", e + "l1 and l2 must be > 0 for X"},
             {"inductance: 0", e + "l1 and l2 must be > 0 for X"}}) {
        const Parsed rejected = parse(components("  - {type: coupled_inductor, name: X, nodes: [a, 0, b, 0], " + keys + "}\n"));
        EXPECT_EQ(rejected.errors, (Diagnostics{error})) << keys;
        // Any rejected coupled inductor leaves neither inductor nor a companion behind.
        EXPECT_EQ(rejected.circuit.num_devices(), 0u) << keys;
        EXPECT_TRUE(rejected.circuit.virtual_component_list.empty()) << keys;
    }
}
