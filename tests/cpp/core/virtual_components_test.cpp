/*
 * Checks how virtual components are classified, listed and evaluated. It covers the domain chosen
 * for each exact type string, token normalisation, the channel metadata a component and its
 * derived channels add, and the values probes and blocks produce from a state vector in
 * evaluate_virtual_signals and execute_mixed_domain_step. Most cases are built through the
 * MixedCircuit fixture and its add, step and state helpers. Duplicate names are tested from both
 * sides: metadata keeps the first entry of a name, a block's value beats a probe's, and a later
 * probe's value beats an earlier one's.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/mixed_domain_fixture.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::testing;

// With no components there are no channels, yet a step still reports all four phases in order and
// moves the circuit's clock to the time it was given, 1.0 here.
TEST(VirtualComponents, EmptyCircuitHasNoChannelsButFourPhases) {
    Circuit circuit;
    EXPECT_TRUE(circuit.virtual_channel_metadata().empty());
    EXPECT_TRUE(circuit.evaluate_virtual_signals(Circuit::Vector()).empty());
    const std::vector<std::string> phases{"electrical", "control", "events", "instrumentation"};
    EXPECT_EQ(Circuit::mixed_domain_phase_order(), phases);
    const MixedDomainStepResult step = circuit.execute_mixed_domain_step(Circuit::Vector(), 1.0);
    EXPECT_EQ(step.phase_order, phases);
    EXPECT_TRUE(step.channel_values.empty());
    EXPECT_EQ(circuit.current_time(), 1.0);
}

struct DomainCase {
    const char* type;
    const char* domain;
};

// The lookup is case sensitive: 'Gain' and 'Fuse' match no known type and, like an unknown or
// empty string, fall back to control. thermal_scope gets a 'thermal' domain, which is not one of
// the four step phases.
TEST(VirtualComponents, DomainsComeFromTheExactType) {
    for (auto c : {DomainCase{"fuse", "events"}, {"relay", "events"}, {"triac", "events"}, {"thyristor", "events"},
                   {"circuit_breaker", "events"}, {"power_probe", "instrumentation"},
                   {"voltage_probe", "instrumentation"}, {"current_probe", "instrumentation"},
                   {"electrical_scope", "instrumentation"}, {"thermal_scope", "thermal"},
                   {"coupled_inductor", "electrical"}, {"saturable_inductor", "electrical"}, {"gain", "control"},
                   {"Gain", "control"}, {"Fuse", "control"}, {"no_such_type", "control"}, {"", "control"}}) {
        EXPECT_EQ(virtual_component_domain(c.type), c.domain) << c.type;
    }
}

struct TokenCase {
    const char* input;
    const char* normalized;
};

// Letters are lowered and hyphens, spaces and tabs each become one underscore, so 'Set-Reset' and
// 'set reset' both give 'set_reset'; an empty token stays empty.
TEST(VirtualComponents, NormalizeToken) {
    for (auto c : {TokenCase{"Set-Reset", "set_reset"}, {"SR", "sr"}, {"set reset", "set_reset"},
                   {"Hold", "hold"}, {"a\tB-c", "a_b_c"}, {"", ""}}) {
        EXPECT_EQ(normalize_token(c.input), c.normalized) << c.input;
    }
}

// Thirteen entries: the relay adds K1 and three state channels (4), while the coupled inductor,
// PWM generator and saturable inductor each add their own name and two derived channels (3 + 3 +
// 3).
TEST(VirtualComponents, ChannelMetadataWithDerivedChannels) {
    MixedCircuit m;
    m.add("relay", "K1", {0, 1});
    m.add("coupled_inductor", "M1", {0, -1});
    m.add("pwm_generator", "P1", {});
    m.add("saturable_inductor", "LS", {2});
    const auto metadata = m.circuit.virtual_channel_metadata();
    ASSERT_EQ(metadata.size(), 13u);

    // A derived channel copies every field of its parent, nodes and empty unit included, so only
    // its key tells it apart.
    for (const char* key : {"K1", "K1.state", "K1.no_state", "K1.nc_state"}) {
        const VirtualChannelMetadata& entry = metadata.at(key);
        EXPECT_EQ(entry.component_type, "relay") << key;
        EXPECT_EQ(entry.component_name, "K1") << key;
        EXPECT_EQ(entry.source_component, "K1") << key;
        EXPECT_EQ(entry.domain, "events") << key;
        EXPECT_EQ(entry.unit, "") << key;
        EXPECT_EQ(entry.nodes, (std::vector<int>{0, 1})) << key;
    }
    for (const char* key : {"M1", "M1.mutual", "M1.k", "LS", "LS.l_eff", "LS.i_est"}) {
        EXPECT_EQ(metadata.at(key).domain, "electrical") << key;
    }
    for (const char* key : {"P1", "P1.duty", "P1.carrier"}) {
        EXPECT_EQ(metadata.at(key).domain, "control") << key;
    }
}

// The gain writes only X; the fuse writes X and X.state. The fuse's X is dropped because the
// gain's came first, which leaves two entries, while both components stay in the list.
TEST(VirtualComponents, FirstEntryOfADuplicateNameStays) {
    MixedCircuit m;
    m.add("gain", "X", {0});
    m.add("fuse", "X", {0, 1});
    const auto metadata = m.circuit.virtual_channel_metadata();
    EXPECT_EQ(metadata.size(), 2u);
    EXPECT_EQ(metadata.at("X").component_type, "gain");
    EXPECT_EQ(metadata.at("X").domain, "control");
    EXPECT_EQ(metadata.at("X.state").component_type, "fuse");
    EXPECT_EQ(metadata.at("X.state").domain, "events");
    EXPECT_EQ(m.circuit.virtual_component_names(), (std::vector<std::string>{"X", "X"}));
    EXPECT_EQ(m.circuit.num_virtual_components(), 2u);
}

// A capitalised type is not recognised as a block, so a step yields no value for it, though its
// metadata still carries control from the fallback lookup.
TEST(VirtualComponents, CapitalisedTypeIsNotAControlBlock) {
    MixedCircuit m;
    m.add("Gain", "G1", {0}, {{"gain", 2.0}});
    const Channels channels = m.step({3.0}, 0.0);
    EXPECT_EQ(channels.count("G1"), 0u);
    EXPECT_EQ(m.circuit.virtual_channel_metadata().at("G1").domain, "control");
}

// Ten components give seven values. Untargeted current probes, one-node voltage probes and the
// gain produce no entry; a resistor target (no branch current) or an unknown target reads 0.
TEST(VirtualComponents, ProbesReadVoltagesAndBranchCurrents) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    const int c = circuit.add_node("c");
    circuit.add_resistor("R1", a, b, 10.0);
    circuit.add_inductor("L1", b, c, 1e-3);
    circuit.add_virtual_component("current_probe", "I_R", {}, {}, {{"target_component", "R1"}});
    circuit.add_virtual_component("current_probe", "I_L", {}, {}, {{"target_component", "L1"}});
    circuit.add_virtual_component("current_probe", "I_missing", {}, {}, {{"target_component", "nope"}});
    circuit.add_virtual_component("current_probe", "I_untargeted", {});
    circuit.add_virtual_component("voltage_probe", "V_c", {c, -1});
    circuit.add_virtual_component("voltage_probe", "V_ab", {a, b});
    circuit.add_virtual_component("voltage_probe", "V_short", {a});
    circuit.add_virtual_component("power_probe", "P_L", {b, c}, {}, {{"target_component", "L1"}});
    circuit.add_virtual_component("power_probe", "P_untargeted", {b, c});
    circuit.add_virtual_component("gain", "not_a_probe", {a});

    Circuit::Vector x(4);
    x << 5.0, 2.0, 1.5, 0.25;  // V(a), V(b), V(c), I(L1)
    const auto values = circuit.evaluate_virtual_signals(x);
    EXPECT_EQ(values.size(), 7u);
    EXPECT_EQ(values.at("I_R"), 0.0);  // a resistor owns no branch current
    EXPECT_EQ(values.at("I_L"), 0.25);
    EXPECT_EQ(values.at("I_missing"), 0.0);
    EXPECT_EQ(values.at("V_c"), 1.5);
    EXPECT_EQ(values.at("V_ab"), 3.0);
    // Power is (V(b) - V(c)) x I(L1) = 0.5 x 0.25. With no target the power probe still reports 0,
    // unlike the untargeted current probe.
    EXPECT_DOUBLE_EQ(values.at("P_L"), 0.5 * 0.25);
    EXPECT_EQ(values.at("P_untargeted"), 0.0);
    EXPECT_EQ(values.count("I_untargeted"), 0u);
    EXPECT_EQ(values.count("V_short"), 0u);
}

// The gain writes Y = 10 x 2 = 20. The same-named probe would give 2 and is ignored, while V0,
// whose name no block uses, still appears.
TEST(VirtualComponents, ProbeNeverReplacesABlockChannel) {
    MixedCircuit m;
    m.add("gain", "Y", {0}, {{"gain", 10.0}});
    m.add("voltage_probe", "Y", {0, -1});
    m.add("voltage_probe", "V0", {0, -1});
    const Channels channels = m.step({2.0}, 0.0);
    EXPECT_EQ(channels.at("Y"), 20.0);
    EXPECT_EQ(channels.at("V0"), 2.0);
}

// The first TWICE reads node 0 against ground (2), the second node 1 against node 2 (7 - 3 = 4);
// the later one wins in both paths. G, given no gain parameter, gives 2 from node 0.
TEST(VirtualComponents, StepTakesTheLaterProbeOfAName) {
    MixedCircuit m;
    m.add("voltage_probe", "TWICE", {0, -1});
    m.add("gain", "G", {0});
    m.add("voltage_probe", "TWICE", {1, 2});
    m.add("current_probe", "TWICE", {});  // no target: no value, so it changes nothing
    const Circuit::Vector x = m.state({2.0, 7.0, 3.0});
    const Channels channels = m.circuit.execute_mixed_domain_step(x, 0.0).channel_values;
    EXPECT_EQ(m.circuit.evaluate_virtual_signals(x).at("TWICE"), 4.0);
    EXPECT_EQ(channels.at("TWICE"), 4.0);
    EXPECT_EQ(channels.at("G"), 2.0);
}

// The fixture's circuit has three unknowns, so a two-entry vector fails in both entry points. The
// step checks this before touching the clock or the control maps, which stay as they were.
TEST(VirtualComponents, ShortStateVectorIsRejectedBeforeAnythingChanges) {
    MixedCircuit m(3);
    m.add("integrator", "I1", {0});
    m.add("voltage_probe", "V", {0, 1});
    m.circuit.set_current_time(0.5);
    Circuit::Vector x = Circuit::Vector::Ones(2);
    EXPECT_EQ(thrown_message([&] { m.circuit.execute_mixed_domain_step(x, 1.0); }),
              "State vector has 2 entries but the circuit has 3 unknowns");
    EXPECT_THROW(m.circuit.evaluate_virtual_signals(x), std::invalid_argument);
    EXPECT_EQ(m.circuit.current_time(), 0.5);
    EXPECT_TRUE(m.circuit.control_values.empty());
    EXPECT_TRUE(m.circuit.control_last_update_times.empty());
    // A longer vector is fine: reads stop at the system size.
    EXPECT_NO_THROW(m.circuit.execute_mixed_domain_step(Circuit::Vector::Ones(5), 1.0));
}

// A lone step reads each component's kind from its stored type, so an edit in place since
// the last step takes effect.
TEST(VirtualComponents, LoneStepReadsTheStoredType) {
    MixedCircuit m(2);
    m.add("gain", "G", {0, 1}, {{"gain", 2.0}});
    EXPECT_DOUBLE_EQ(m.step({3.0, 1.0}, 0.0).at("G"), 4.0);  // 2 x (3 - 1)
    // The type is edited directly in the public list, with no re-adding; the next step must see
    // 'sum'.
    m.circuit.virtual_component_list.front().type = "sum";
    EXPECT_DOUBLE_EQ(m.step({3.0, 1.0}, 1e-6).at("G"), 8.0);  // 2 x (3 + 1)
    // As a voltage probe, G reads node 0 against node 1, 3 - 1 = 2, and the gain parameter no
    // longer applies.
    m.circuit.virtual_component_list.front().type = "voltage_probe";
    EXPECT_DOUBLE_EQ(m.step({3.0, 1.0}, 2e-6).at("G"), 2.0);
}
