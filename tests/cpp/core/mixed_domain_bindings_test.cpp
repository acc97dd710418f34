#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/mixed_domain_fixture.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::testing;

// Steps of a run write into one kept result, so they reach the blocks' remembered values
// through what the bindings found at the first step rather than by name.
namespace {

struct KeptRun {
    explicit KeptRun(MixedCircuit& m) : m(m) {}

    MixedCircuit& m;
    MixedDomainStepResult result;

    const Channels& step(const std::vector<double>& values, double t) {
        m.circuit.execute_mixed_domain_step_into(result, m.state(values), t);
        return result.channel_values;
    }
};

}  // namespace

// Two blocks of one name share what the name remembers: the second integrator of the step
// sees the first one's update at the same time, so it adds nothing (dt = 0) and reports the
// shared value, which grows by the first one's input alone.
TEST(MixedDomainBindings, BlocksOfOneNameShareTheirState) {
    MixedCircuit m(2);
    m.add("integrator", "I", {0});
    m.add("integrator", "I", {1});
    KeptRun run(m);
    for (int k = 0; k <= 3; ++k) {
        EXPECT_DOUBLE_EQ(run.step({1.0, 2.0}, k).at("I"), k) << k;
    }
    EXPECT_DOUBLE_EQ(m.circuit.control_values.at("I"), 3.0);
}

// A caller that empties the public state maps between two steps of a run starts the blocks
// afresh, as a lookup by name would; the bindings must not keep reaching the dropped entries.
TEST(MixedDomainBindings, ClearedStateMapsStartTheBlocksAfresh) {
    MixedCircuit m(1);
    m.add("integrator", "I", {0});
    m.add("pi_controller", "PI", {0}, {{"kp", 0.0}, {"ki", 1.0}});
    m.add("fuse", "F", {0, -1}, {{"g_on", 1.0}, {"blow_i2t", 100.0}});
    KeptRun run(m);
    for (int k = 0; k <= 2; ++k) {
        run.step({1.0}, k);
    }
    EXPECT_DOUBLE_EQ(run.step({1.0}, 3.0).at("PI"), 3.0);
    m.circuit.control_values.clear();
    m.circuit.control_last_update_times.clear();
    m.circuit.discrete_states.clear();
    // First sample after the reset: no last update, so dt = 0 and nothing accumulates.
    const Channels& restarted = run.step({1.0}, 4.0);
    EXPECT_DOUBLE_EQ(restarted.at("I"), 0.0);
    EXPECT_DOUBLE_EQ(restarted.at("PI"), 0.0);
    EXPECT_DOUBLE_EQ(restarted.at("F.i2t"), 0.0);
    const Channels& next = run.step({1.0}, 5.0);
    EXPECT_DOUBLE_EQ(next.at("I"), 1.0);
    EXPECT_DOUBLE_EQ(next.at("PI"), 1.0);
    EXPECT_DOUBLE_EQ(next.at("F.i2t"), 1.0);
    EXPECT_DOUBLE_EQ(m.circuit.control_values.at("PI.integral"), 1.0);
}

// A caller that swaps one entry of a state map for another between two steps leaves the
// map's size as it was; the blocks must still find their own entry by name (gone, so they
// start it afresh) and leave the caller's entry alone, not reach the swapped-out one.
TEST(MixedDomainBindings, EntrySwappedBetweenStepsIsFoundByName) {
    struct SwapCase {
        const char* name;
        std::unordered_map<std::string, double> Circuit::* map;
        const char* erased;
        double inserted;
        double integrator;  // outputs of the next step
        double controller;
    };
    // Before the swap both blocks hold 3 after steps at t = 0..3 of input 1.
    const SwapCase cases[] = {
        // The integral starts from 0 and gains dt d = 1.
        {"controller integral", &Circuit::control_values, "PI.integral", 100.0, 4.0, 1.0},
        // No last update: a first evaluation (dt = 0), which keeps the output.
        {"integrator update time", &Circuit::control_last_update_times, "I", -50.0, 3.0, 4.0},
    };
    for (const SwapCase& c : cases) {
        MixedCircuit m(1);
        m.add("integrator", "I", {0});
        m.add("pi_controller", "PI", {0}, {{"kp", 0.0}, {"ki", 1.0}});
        KeptRun run(m);
        for (int k = 0; k <= 3; ++k) {
            run.step({1.0}, k);
        }
        std::unordered_map<std::string, double>& map = m.circuit.*c.map;
        const std::size_t size = map.size();
        map.erase(c.erased);
        map.emplace("caller", c.inserted);
        ASSERT_EQ(map.size(), size) << c.name;
        const Channels& next = run.step({1.0}, 4.0);
        EXPECT_DOUBLE_EQ(next.at("I"), c.integrator) << c.name;
        EXPECT_DOUBLE_EQ(next.at("PI"), c.controller) << c.name;
        EXPECT_DOUBLE_EQ(map.at("caller"), c.inserted) << c.name;
        EXPECT_TRUE(map.contains(c.erased)) << c.name;
    }
}

// Components added between steps of a run are bound at the next step, and the ones already
// there keep what they remember.
TEST(MixedDomainBindings, ComponentAddedDuringARunEvaluates) {
    MixedCircuit m(1);
    m.add("integrator", "I", {0});
    KeptRun run(m);
    run.step({2.0}, 0.0);
    run.step({2.0}, 1.0);
    m.add("gain", "G", {0}, {{"gain", 3.0}});
    m.add("integrator", "J", {0});
    const Channels& channels = run.step({2.0}, 2.0);
    EXPECT_DOUBLE_EQ(channels.at("I"), 4.0);
    EXPECT_DOUBLE_EQ(channels.at("G"), 6.0);
    EXPECT_DOUBLE_EQ(channels.at("J"), 0.0);
    EXPECT_DOUBLE_EQ(run.step({2.0}, 3.0).at("J"), 2.0);
}

// A duty channel that a later block writes is missing at the first step (the fixed duty
// holds) and read from the second step on.
TEST(MixedDomainBindings, DutyChannelWrittenLaterInTheStepIsFoundNextStep) {
    MixedCircuit m(1);
    m.add("pwm_generator", "P", {}, {{"duty", 0.25}}, {{"duty_from_channel", "G"}});
    m.add("gain", "G", {0}, {{"gain", 0.5}});
    KeptRun run(m);
    EXPECT_DOUBLE_EQ(run.step({1.2}, 0.0).at("P.duty"), 0.25);
    EXPECT_DOUBLE_EQ(run.step({1.2}, 1e-4).at("P.duty"), 0.6);
    EXPECT_DOUBLE_EQ(run.step({0.8}, 2e-4).at("P.duty"), 0.6);  // written after P reads it
    EXPECT_DOUBLE_EQ(run.step({0.8}, 3e-4).at("P.duty"), 0.4);
}

// Targets are resolved again when devices are added: a generator whose switch is missing
// fails with the name, then drives the switch once it exists.
TEST(MixedDomainBindings, TargetAddedAfterAFailedStepIsDriven) {
    MixedCircuit m(1);
    m.add("pwm_generator", "P", {}, {{"duty", 1.0}}, {{"target_component", "S"}});
    m.add("relay", "K", {0, -1}, {{"pickup_voltage", 0.5}}, {{"target_component_nc", "SK"}});
    KeptRun run(m);
    EXPECT_EQ(thrown_message([&] { run.step({1.0}, 0.0); }), "Switch not found: S");
    m.circuit.add_switch("S", 0, -1, false);
    EXPECT_EQ(thrown_message([&] { run.step({1.0}, 1e-4); }), "Switch not found: SK");
    m.circuit.add_switch("SK", 0, -1, true);
    const Channels& channels = run.step({1.0}, 2e-4);
    EXPECT_EQ(channels.at("P"), 1.0);
    EXPECT_EQ(channels.at("K.state"), 1.0);
    const auto& devices = m.circuit.devices;
    EXPECT_TRUE(std::get<IdealSwitch>(devices[0]).is_closed());
    EXPECT_FALSE(std::get<IdealSwitch>(devices[1]).is_closed());  // the relay's normally-closed contact
}

// A lookup table's mode, like its points, is read again when a run binds the components.
TEST(MixedDomainBindings, LookupModeEditedBetweenRunsTakesEffect) {
    MixedCircuit m(1);
    m.add("lookup_table", "LUT", {0}, {}, {{"x", "[0, 1]"}, {"y", "[0, 10]"}});
    KeptRun run(m);
    EXPECT_DOUBLE_EQ(run.step({0.4}, 0.0).at("LUT"), 4.0);
    m.circuit.virtual_component_list.front().metadata["mode"] = "Nearest";
    m.circuit.bind_virtual_components();
    EXPECT_DOUBLE_EQ(run.step({0.4}, 1.0).at("LUT"), 0.0);
    m.circuit.virtual_component_list.front().metadata["mode"] = "step";
    m.circuit.bind_virtual_components();
    EXPECT_DOUBLE_EQ(run.step({0.9}, 2.0).at("LUT"), 0.0);
}

// A step into a kept result writes through where the last step put each channel; a copy or a
// moved result, and a result the caller trimmed, must still come out holding exactly this
// step's channels and leave every other result alone.
TEST(MixedDomainBindings, KeptResultCopiedMovedOrTrimmedHoldsThisStep) {
    MixedCircuit m(1);
    m.add("gain", "G", {0}, {{"gain", 2.0}});
    m.add("pwm_generator", "P", {0}, {{"duty_from_input", 1.0}});
    m.add("voltage_probe", "V", {0, -1});
    KeptRun run(m);
    run.step({0.25}, 0.0);
    run.step({0.25}, 1e-4);
    const Channels before = run.result.channel_values;
    ASSERT_EQ(before.size(), 5u);

    MixedDomainStepResult copy = run.result;
    m.circuit.execute_mixed_domain_step_into(copy, m.state({0.5}), 2e-4);
    EXPECT_EQ(run.result.channel_values, before);
    EXPECT_DOUBLE_EQ(copy.channel_values.at("G"), 1.0);
    EXPECT_DOUBLE_EQ(copy.channel_values.at("P.duty"), 0.5);

    MixedDomainStepResult moved = std::move(copy);
    m.circuit.execute_mixed_domain_step_into(moved, m.state({0.125}), 3e-4);
    EXPECT_DOUBLE_EQ(moved.channel_values.at("V"), 0.125);
    EXPECT_EQ(moved.channel_values.size(), 5u);

    run.result.channel_values.erase("G");
    const Channels& trimmed = run.step({0.75}, 4e-4);
    EXPECT_EQ(trimmed.size(), 5u);
    EXPECT_DOUBLE_EQ(trimmed.at("G"), 1.5);
    EXPECT_DOUBLE_EQ(trimmed.at("P.duty"), 0.75);
}

// A channel that appears during a run (a saturable inductor whose target is added) is
// written, and the steps after it keep every channel.
TEST(MixedDomainBindings, ChannelAppearingDuringARunIsWritten) {
    MixedCircuit m(1);
    m.add("gain", "G", {0});
    m.add("saturable_inductor", "SAT", {}, {{"saturation_current", 1.0}}, {{"target_component", "L"}});
    m.add("voltage_probe", "V", {0, -1});
    KeptRun run(m);
    run.step({1.0}, 0.0);
    EXPECT_EQ(run.step({1.0}, 1e-4).size(), 2u);
    m.circuit.add_inductor("L", 0, -1, 1e-3);
    for (double t : {2e-4, 3e-4}) {
        Circuit::Vector x = m.state({1.0});
        x[1] = 1.0;  // the inductor's current: at the saturation current its inductance falls by 40 %
        m.circuit.execute_mixed_domain_step_into(run.result, x, t);
        const Channels& channels = run.result.channel_values;
        EXPECT_EQ(channels.size(), 4u) << t;
        EXPECT_DOUBLE_EQ(channels.at("SAT.i_est"), 1.0) << t;
        EXPECT_NEAR(channels.at("SAT.l_eff"), 0.6e-3, 1e-15) << t;
        EXPECT_DOUBLE_EQ(channels.at("G"), 1.0) << t;
    }
}

// A block renamed in place between runs reports and remembers under its new name: the next
// run binds it afresh, while what the old name remembered stays with that name.
TEST(MixedDomainBindings, BlockRenamedBetweenRunsUsesItsNewName) {
    MixedCircuit m(1);
    m.add("integrator", "I", {0});
    KeptRun run(m);
    for (int k = 0; k <= 2; ++k) {
        run.step({1.0}, k);
    }
    m.circuit.virtual_component_list.front().name = "J";
    m.circuit.bind_virtual_components();
    const Channels& first = run.step({1.0}, 3.0);
    EXPECT_EQ(first.count("I"), 0u);
    EXPECT_DOUBLE_EQ(first.at("J"), 0.0);  // no update under J yet: dt = 0
    EXPECT_DOUBLE_EQ(run.step({1.0}, 4.0).at("J"), 1.0);
    EXPECT_DOUBLE_EQ(m.circuit.control_values.at("I"), 2.0);
}

// A list of probes passes over the phases no probe takes part in; a component of such a
// phase added during the run takes part from its first step.
TEST(MixedDomainBindings, PhaseJoinedDuringARunOfProbesEvaluates) {
    struct JoinCase {
        const char* type;
        Params params;
        const char* channel;
        double expected;
    };
    const JoinCase cases[] = {
        {"gain", {{"gain", 3.0}}, "X", 6.0},
        {"electrical_scope", {}, "X", 1.0},  // the mean of its nodes, 2 V and ground
        {"fuse", {{"g_on", 1.0}}, "X.state", 1.0},
    };
    for (const JoinCase& c : cases) {
        MixedCircuit m(1);
        m.add("voltage_probe", "V", {0, -1});
        KeptRun run(m);
        EXPECT_DOUBLE_EQ(run.step({2.0}, 0.0).at("V"), 2.0) << c.type;
        m.add(c.type, "X", {0, -1}, c.params);
        const Channels& channels = run.step({2.0}, 1.0);
        EXPECT_DOUBLE_EQ(channels.at("V"), 2.0) << c.type;
        ASSERT_TRUE(channels.contains(c.channel)) << c.type;
        EXPECT_DOUBLE_EQ(channels.at(c.channel), c.expected) << c.type;
    }
}

// A kept result whose phase order the caller changed comes back with the step's order.
TEST(MixedDomainBindings, KeptResultGetsThePhaseOrderBack) {
    const std::vector<std::string> phases = Circuit::mixed_domain_phase_order();
    const std::vector<std::vector<std::string>> edits{
        {},
        {"electrical", "control", "events"},
        {"electrical", "Control", "events", "instrumentation"},
        {"electrical", "control", "events", "instrumentatioN"},
        {"electrical", "control", "events", "instrumentation", "extra"},
    };
    MixedCircuit m(1);
    m.add("voltage_probe", "V", {0, -1});
    KeptRun run(m);
    run.step({1.0}, 0.0);
    for (const std::vector<std::string>& edit : edits) {
        run.result.phase_order = edit;
        run.step({1.0}, 1.0);
        EXPECT_EQ(run.result.phase_order, phases) << edit.size();
    }
}
