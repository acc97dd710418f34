#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/mixed_domain_fixture.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::testing;

namespace {

// Every kind of block that remembers something from one step to the next, and the devices
// blocks and event devices drive: a switch for a generator, one for a relay.
MixedCircuit remembering_circuit() {
    MixedCircuit m(3);
    Circuit& c = m.circuit;
    c.add_switch("S1", 1, 2, false, 1.0, 1e-6);
    c.add_switch("S2", 2, -1, false, 1.0, 1e-6);
    m.add("integrator", "INT", {0});
    m.add("pi_controller", "PI", {0}, {{"kp", 0.5}, {"ki", 20.0}});
    m.add("pid_controller", "PID", {0}, {{"kp", 0.5}, {"ki", 20.0}, {"kd", 1e-3}});
    m.add("differentiator", "DIFF", {0}, {{"alpha", 0.3}});
    m.add("rate_limiter", "RL", {0}, {{"rising_rate", 2.0}});
    m.add("transfer_function", "TF", {0}, {}, {{"num", "[1]"}, {"den", "[1, -0.5]"}});
    m.add("delay_block", "DLY", {0}, {{"delay", 0.25}});
    m.add("state_machine", "SM", {0}, {{"threshold", 0.5}});
    m.add("hysteresis", "HYS", {0}, {{"threshold", 0.5}, {"hysteresis", 0.2}});
    m.add("sample_hold", "SH0", {0});
    m.add("sample_hold", "SH", {0}, {{"sample_period", 0.3}});
    m.add("pwm_generator", "GEN", {-1}, {{"frequency", 1.0}, {"duty_gain", 0.1}, {"duty_offset", 0.5}},
          {{"duty_from_channel", "PI"}, {"target_component", "S1"}});
    m.add("fuse", "F", {0, -1}, {{"g_on", 1.0}, {"blow_i2t", 100.0}});
    m.add("circuit_breaker", "CB", {0, -1}, {{"g_on", 1.0}, {"trip_current", 0.7}, {"trip_time", 0.4}});
    m.add("relay", "RLY", {0, -1}, {{"pickup_voltage", 0.8}}, {{"target_component", "S2"}});
    m.add("voltage_probe", "VP", {0, -1});
    return m;
}

bool closed(const Circuit& c, const std::string& name) {
    const auto& device = c.devices[c.device_index_by_name.at(name)];
    return std::get<IdealSwitch>(device).is_closed();
}

constexpr double step = 0.1;
// The input on node 0 at the regular samples, and the state observed between two of them.
const std::vector<double> inputs = {0.2, 0.9, 1.3, 0.1, 0.95, 0.4, 1.1, 0.6};
constexpr std::size_t observed_after = 3;
constexpr double observed_input = 1.7;

}  // namespace

// The channels of a state observed between two samples are those a step there would give,
// but for the event devices' states, and nothing the steps remember moves: every later
// sample, each switch and each held duty are bit for bit those of a run that never observed.
// An event device acts on no observed state, so its state channels report the state it
// holds, in which its switches stay until its next sample.
TEST(MixedDomainObserve, ChannelsOfAStepWithNothingRemembered) {
    MixedCircuit plain = remembering_circuit();
    MixedCircuit observing = remembering_circuit();
    MixedCircuit stepping_there = remembering_circuit();
    MixedDomainMemory memory;
    MixedDomainStepResult observed;
    const double observed_time = observed_after * step + 1e-3;

    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const double t = static_cast<double>(k) * step;
        const Channels expected = plain.step({inputs[k]}, t);
        EXPECT_EQ(observing.step({inputs[k]}, t), expected) << "sample " << k;
        if (k <= observed_after) {
            stepping_there.step({inputs[k]}, t);
        }
        if (k != observed_after) {
            continue;
        }
        const std::uint64_t before = observing.circuit.switch_state_changes();
        const bool s1 = closed(observing.circuit, "S1");
        const bool s2 = closed(observing.circuit, "S2");
        observing.circuit.observe_mixed_domain_step_into(observed, memory,
                                                         observing.state({observed_input}), observed_time);
        Channels reference = stepping_there.step({observed_input}, observed_time);
        // The observed input would have moved these: the step there did.
        EXPECT_NE(reference.at("RLY.state"), expected.at("RLY.state"));
        EXPECT_NE(reference.at("INT"), expected.at("INT"));
        for (const char* held : {"RLY.state", "RLY.no_state", "RLY.nc_state", "F.state", "CB.state"}) {
            reference.at(held) = expected.at(held);
        }
        EXPECT_EQ(observed.channel_values, reference);
        EXPECT_EQ(observing.circuit.switch_state_changes(), before);
        EXPECT_EQ(closed(observing.circuit, "S1"), s1);
        EXPECT_EQ(closed(observing.circuit, "S2"), s2);
    }
    EXPECT_EQ(observing.circuit.control_values, plain.circuit.control_values);
    EXPECT_EQ(observing.circuit.control_previous_inputs, plain.circuit.control_previous_inputs);
    EXPECT_EQ(observing.circuit.control_last_update_times, plain.circuit.control_last_update_times);
    EXPECT_EQ(observing.circuit.discrete_states, plain.circuit.discrete_states);
    EXPECT_EQ(observing.circuit.delay_buffers, plain.circuit.delay_buffers);
    EXPECT_EQ(observing.circuit.transfer_input_history, plain.circuit.transfer_input_history);
    EXPECT_EQ(observing.circuit.transfer_output_history, plain.circuit.transfer_output_history);
    // Between samples the generator switches its target where its carrier crosses the duty
    // it held at the last one.
    for (const double t : {0.75, 0.78, 0.85, 0.97}) {
        plain.circuit.follow_switch_drivers(t);
        observing.circuit.follow_switch_drivers(t);
        EXPECT_EQ(closed(observing.circuit, "S1"), closed(plain.circuit, "S1")) << t;
    }
}

// A step that observes the first evaluation of a block adds its entries; they go again, and
// the next step finds the block as new.
TEST(MixedDomainObserve, EntriesAStepAddedGoAgain) {
    MixedCircuit m(1);
    m.add("integrator", "INT", {0});
    m.add("pi_controller", "PI", {0}, {{"kp", 1.0}, {"ki", 1.0}});
    MixedDomainMemory memory;
    MixedDomainStepResult observed;
    m.circuit.observe_mixed_domain_step_into(observed, memory, m.state({2.0}), 0.5);
    EXPECT_DOUBLE_EQ(observed.channel_values.at("PI"), 2.0);
    EXPECT_TRUE(m.circuit.control_values.empty());
    EXPECT_TRUE(m.circuit.control_last_update_times.empty());
    // As from rest: the first evaluation integrates nothing.
    const Channels first = m.step({1.0}, 1.0);
    EXPECT_DOUBLE_EQ(first.at("INT"), 0.0);
    EXPECT_DOUBLE_EQ(first.at("PI"), 1.0);
    EXPECT_DOUBLE_EQ(m.step({1.0}, 1.5).at("INT"), 0.5);
}
