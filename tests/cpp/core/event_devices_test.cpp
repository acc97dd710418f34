/*
 * Checks the event-driven virtual devices (fuse, circuit breaker, relay, thyristor and triac) and
 * the drivers that let a source set a switch. Each event case builds a MixedCircuit fixture and
 * adds the device with its numbers and target metadata. It then calls step once per sample with
 * node voltages and a rising time, and reads back named channels and the IdealSwitch or
 * SwitchOverride the device writes. Samples must run in order, because each device carries state
 * between steps: accumulated i2t, a trip timer, a latch or coil hysteresis. The driver cases bind
 * sources to switches and check which binding wins, and how follow_switch_drivers and
 * set_switch_state count state changes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/mixed_domain_fixture.hpp"
#include "tarvex/core/event_devices.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::testing;

namespace {

// Looks the device up by name and reads its closed flag; at() throws std::out_of_range for an
// unknown name and std::get throws std::bad_variant_access when the device there is not an
// IdealSwitch, so a wrong name or target makes the test fail instead of reading another device.
bool switch_closed(const Circuit& circuit, const std::string& name) {
    return std::get<IdealSwitch>(circuit.devices[circuit.device_index_by_name.at(name)]).is_closed();
}

}  // namespace

TEST(EventDevices, InitialStates) {
    // Each row pairs a type and its numbers with the state expected before any step; with
    // defaults, fuses and breakers start closed and relays, thyristors and triacs start open.
    struct Case {
        const char* type;
        Params params;
        bool closed;
    };
    // An initial_closed number overrides the default in either direction: 0.5 leaves a fuse open
    // and 0.6 closes a relay.
    for (const Case& c : std::vector<Case>{{"fuse", {}, true},
                                           {"circuit_breaker", {}, true},
                                           {"relay", {}, false},
                                           {"thyristor", {}, false},
                                           {"triac", {}, false},
                                           {"fuse", {{"initial_closed", 0.5}}, false},
                                           {"relay", {{"initial_closed", 0.6}}, true}}) {
        EXPECT_EQ(virtual_switch_initial_closed(VirtualComponent{c.type, "E", {}, c.params, {}}), c.closed) << c.type;
    }
}

TEST(EventDevices, FuseBlowsOnItsI2tAndNeverRecloses) {
    MixedCircuit m(1);
    m.circuit.add_switch("S1", 0, -1);
    // blow_i2t 1 sets the limit directly, g_on 1 S makes the current equal the voltage, and S1 is
    // the real switch the fuse opens.
    m.add("fuse", "F", {0, -1}, {{"blow_i2t", 1.0}, {"g_on", 1.0}}, {{"target_component", "S1"}});
    // 1 V across 1 S for 0.25 s adds 0.25 A^2 s per evaluation after the first (dt = 0).
    const std::vector<double> i2t{0, 0.25, 0.5, 0.75, 1.0, 1.0, 1.0};
    // The state drops at k = 4, where i2t reaches exactly 1.0, so reaching the limit is enough to
    // blow.
    const std::vector<double> state{1, 1, 1, 1, 0, 0, 0};
    for (std::size_t k = 0; k < i2t.size(); ++k) {
        // From k = 5 the voltage is 0, so i2t stays at 1.0 and any reclosing would have to come
        // from the device itself; both the channel and S1 stay open.
        const double volts = k < 5 ? 1.0 : 0.0;
        const Channels channels = m.step({volts}, 0.25 * static_cast<double>(k));
        EXPECT_EQ(channels.at("F.i2t"), i2t[k]) << k;
        EXPECT_EQ(channels.at("F.state"), state[k]) << k;
        EXPECT_EQ(switch_closed(m.circuit, "S1"), state[k] == 1.0) << k;
    }
}

TEST(EventDevices, FuseRatingSetsTheDefaultI2t) {
    MixedCircuit m(1);
    // There is no target here, yet the fuse still reports its state channel; rating 2 stands in
    // place of blow_i2t.
    m.add("fuse", "F", {0, -1}, {{"rating", 2.0}, {"g_on", 1.0}});
    // 0.001 * 2^2 = 0.004 A^2 s; each step adds (1/8)^2 * (1/16) = 2^-10, so the fifth
    // increment (4.9e-3) crosses it while the fourth (3.9e-3) does not.
    std::vector<double> states;
    for (int k = 0; k <= 7; ++k) {
        // Time advances 1/16 s per sample and the first sample adds nothing, so sample k holds k *
        // 2^-10 A^2 s and index 5 is the first open state.
        states.push_back(m.step({0.125}, k / 16.0).at("F.state"));
    }
    EXPECT_EQ(states, (std::vector<double>{1, 1, 1, 1, 1, 0, 0, 0}));
}

TEST(EventDevices, BreakerTripsAtOnceWithoutTripTime) {
    MixedCircuit m(1);
    // With no trip_time the breaker compares each sample's current (volts times 1 S) against
    // trip_current alone.
    m.add("circuit_breaker", "CB", {0, -1}, {{"trip_current", 2.0}, {"g_on", 1.0}});
    // 1.9 A stays closed and 2.0 A opens, so the trip includes equality; 0 A and then 5 A leave it
    // open, as it latches.
    const std::vector<std::pair<double, double>> samples{{1.0, 1}, {1.9, 1}, {2.0, 0}, {0.0, 0}, {5.0, 0}};
    double t = 0.0;
    for (auto [volts, state] : samples) {
        EXPECT_EQ(m.step({volts}, t += 1e-3).at("CB.state"), state) << volts;
    }
}

TEST(EventDevices, BreakerTimerAccumulatesAndResets) {
    MixedCircuit m(1);
    // Only rating is given, with trip_time 1 s; 3 A counts toward the trip and 1 A resets the
    // timer, so the trip level lies between them.
    m.add("circuit_breaker", "CB", {0, -1}, {{"rating", 2.0}, {"g_on", 1.0}, {"trip_time", 1.0}});
    struct Row {
        double volts, timer, state;
    };
    // A single sample below the trip current restarts the timer.
    const std::vector<Row> rows{{3, 0, 1},    {3, 0.25, 1}, {3, 0.5, 1},  {1, 0, 1},   {3, 0.25, 1},
                                {3, 0.5, 1},  {3, 0.75, 1}, {3, 1.0, 0},  {0, 0.0, 0}, {3, 0.0, 0}};
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // Samples are 0.25 s apart, so the timer grows 0.25 per over-current sample and reaches
        // 1.0 at k = 7, where the breaker opens; once it is open the timer reads 0, even at 3 A.
        const Channels channels = m.step({rows[k].volts}, 0.25 * static_cast<double>(k));
        EXPECT_EQ(channels.at("CB.trip_timer"), rows[k].timer) << k;
        EXPECT_EQ(channels.at("CB.state"), rows[k].state) << k;
    }
}

TEST(EventDevices, RelayPickupDropoutAndContacts) {
    // NO and NC are real switches; Q, a MOSFET, is the third device added, which is why its
    // override is at index 2.
    MixedCircuit m(2);
    m.circuit.add_switch("NO", 0, 1);
    m.circuit.add_switch("NC", 0, 1);
    m.circuit.add_mosfet("Q", 0, 1, -1);
    // The coil sits between node 0 and ground; the three metadata keys name the normally open,
    // normally closed and generic targets.
    m.add("relay", "K1", {0, -1}, {{"pickup_voltage", 5.0}},
          {{"target_component_no", "NO"}, {"target_component_nc", "NC"}, {"target_component", "Q"}});
    // Closes at 5 V, opens below the default dropout 0.8 * 5 = 4 V.
    const std::vector<std::pair<double, bool>> samples{{4.9, false}, {5.0, true},  {4.5, true},
                                                       {4.1, true},  {3.9, false}, {-6.0, true}};
    double t = 0.0;
    for (auto [volts, closed] : samples) {
        const Channels channels = m.step({volts}, t += 1e-3);
        EXPECT_EQ(channels.at("K1.state"), closed ? 1.0 : 0.0) << volts;
        EXPECT_EQ(channels.at("K1.no_state"), closed ? 1.0 : 0.0) << volts;
        EXPECT_EQ(channels.at("K1.nc_state"), closed ? 0.0 : 1.0) << volts;
        EXPECT_EQ(switch_closed(m.circuit, "NO"), closed) << volts;
        EXPECT_EQ(switch_closed(m.circuit, "NC"), !closed) << volts;
        // The MOSFET target is not switched as a device: the relay drives it through an active
        // SwitchOverride whose state follows the coil.
        const SwitchOverride& q = m.circuit.switch_overrides[2];
        EXPECT_TRUE(q.active);
        EXPECT_EQ(q.state, closed) << volts;
    }
}

TEST(EventDevices, ThyristorLatchesAndHolds) {
    MixedCircuit m(2);  // n0 gate, n1 anode, cathode on ground
    m.circuit.add_switch("S", 1, -1);
    // The thyristor must reach latch_current 0.06 A while gated before it closes S.
    m.add("thyristor", "SCR", {0, 1, -1}, {{"latch_current", 0.06}}, {{"target_component", "S"}});
    struct Row {
        double gate, vak;
        bool closed;
        double trigger;
    };
    // g_on 1e4: 5e-6 V gives 0.05 A (below the latch current), 1e-3 V gives 10 A.
    const std::vector<Row> rows{{2, -1, false, 1},    {0, 1, false, 0},    {2, 5e-6, false, 1},
                                {2, 1, true, 1},      {0, 1e-3, true, 0},  {0, 5.5e-6, true, 0},
                                {0, 4e-6, false, 0},  {2, 1, true, 1},     {0, 0, false, 0}};
    // Reading the rows: a gate under reverse bias triggers but does not close; 0.05 A while gated
    // stays open; 1 V while gated closes it. With the gate at 0 it holds at 10 A and at 0.055 A
    // (below the latch level) and opens at 0.04 A, so its holding level lies between those two.
    double t = 0.0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Channels channels = m.step({rows[k].gate, rows[k].vak}, t += 1e-3);
        EXPECT_EQ(channels.at("SCR.state"), rows[k].closed ? 1.0 : 0.0) << k;
        EXPECT_EQ(channels.at("SCR.trigger"), rows[k].trigger) << k;
        // i_est is vak times 1e4 for any forward vak, also while open, and 0 under reverse bias,
        // so it is computed from g_on whatever the state.
        EXPECT_DOUBLE_EQ(channels.at("SCR.i_est"), std::max(rows[k].vak, 0.0) * 1e4) << k;
        EXPECT_EQ(switch_closed(m.circuit, "S"), rows[k].closed) << k;
    }
}

TEST(EventDevices, TriacFiresOnEitherGateSignAndConductsBothWays) {
    MixedCircuit m(3);  // n0 gate, n1 main terminal 1, n2 main terminal 2
    // The triac has no numbers and no target, so it runs on its defaults and only reports
    // channels.
    m.add("triac", "TR", {0, 1, 2});
    struct Row {
        double gate, mt1, mt2;
        bool closed;
        double trigger;
    };
    // The gate is measured against main terminal 2: 1 V - 3 V = -2 V triggers.
    const std::vector<Row> rows{{0.5, 0, 0, false, 0}, {1, -1, 3, true, 1},  {0, -1, 0, true, 0},
                                {0, 1, 0, true, 0},    {0, 0, 0, false, 0},  {-3, 1, -1, true, 1}};
    // 0.5 V of gate does not fire it. It holds with current in either direction (rows 2 and 3)
    // until zero volts across it opens it, and -3 V against -1 V fires it again.
    double t = 0.0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Row& r = rows[k];
        const Channels channels = m.step({r.gate, r.mt1, r.mt2}, t += 1e-3);
        EXPECT_EQ(channels.at("TR.state"), r.closed ? 1.0 : 0.0) << k;
        EXPECT_EQ(channels.at("TR.trigger"), r.trigger) << k;
        // As for the thyristor, i_est is |mt1 - mt2| times 1e4 whatever the state, here in either
        // direction.
        EXPECT_DOUBLE_EQ(channels.at("TR.i_est"), std::abs(r.mt1 - r.mt2) * 1e4) << k;
    }
}

TEST(EventDevices, UnknownTargetsThrowAfterStateIsWritten) {
    MixedCircuit m(1);
    m.circuit.add_resistor("R1", 0, -1, 1.0);
    m.add("fuse", "F", {0, -1}, {}, {{"target_component", "R1"}});
    // A fuse aimed at a resistor throws once the step reaches its target, yet its discrete state
    // "F" has already been stored as closed.
    EXPECT_EQ(thrown_message([&] { m.step({0.0}, 0.0); }), "Switch not found: R1");
    EXPECT_TRUE(m.circuit.discrete_states.at("F"));

    MixedCircuit g(1);
    // A pwm_generator with no nodes and an unknown target throws the same message on its first
    // step.
    g.add("pwm_generator", "PWM", {}, {}, {{"target_component", "nope"}});
    EXPECT_EQ(thrown_message([&] { g.step({}, 0.0); }), "Switch not found: nope");
}

TEST(EventDevices, UntargetedDeviceStillReportsItsState) {
    MixedCircuit m(1);
    m.add("circuit_breaker", "CB", {0, -1});
    EXPECT_EQ(m.step({1.0}, 0.0).at("CB.state"), 0.0);  // 1e4 A against the default 1 A trip
    // The trip is stored in discrete_states under the device name too, though there is no switch
    // to open.
    EXPECT_FALSE(m.circuit.discrete_states.at("CB"));
}

TEST(SwitchDrivers, SourcesDriveTheirTargets) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    PWMParams inverted;
    inverted.v_high = 0.0;
    inverted.v_low = 5.0;
    inverted.frequency = 1e3;
    inverted.duty = 0.5;
    // Swapped levels make the source output 5 V in the low phase and 0 V in the high phase of each
    // period.
    circuit.add_pwm_voltage_source("P", a, -1, inverted);
    PulseParams pulse;
    pulse.v_pulse = 5.0;
    pulse.t_delay = 1e-3;
    pulse.t_width = 1.0;
    // The pulse starts at 1 ms and lasts 1 s, so SU is open before the delay and closed after it.
    circuit.add_pulse_voltage_source("U", a, -1, pulse);
    circuit.add_sine_voltage_source("SIN", a, -1, 5.0, 50.0);
    circuit.add_switch("SP", a, -1);
    circuit.add_switch("SU", a, -1);
    // SS starts closed; the sine binding and the binding to a name with no device throw nothing
    // and leave it closed at every sample.
    circuit.add_switch("SS", a, -1, true);
    circuit.bind_switch_driver("P", "SP");
    circuit.bind_switch_driver("U", "SU");
    circuit.bind_switch_driver("SIN", "SS");
    circuit.bind_switch_driver("not_a_device", "SS");
    // The state vector is all zeros, so SP and SU change only with t, following the waveforms of
    // their sources.
    const Circuit::Vector x = Circuit::Vector::Zero(circuit.system_size());

    struct Row {
        double t;
        bool sp, su;
    };
    // The inverted PWM source closes its switch while it outputs 0 V (its v_high).
    for (const Row& r : {Row{1e-4, true, false}, Row{6e-4, false, false}, Row{1.1e-3, true, true},
                         Row{1.7e-3, false, true}}) {
        // At 1 kHz and duty 0.5, the PWM is in its first half at 0.1 ms and 1.1 ms and in its
        // second half at 0.6 ms and 1.7 ms.
        circuit.execute_mixed_domain_step(x, r.t);
        EXPECT_EQ(switch_closed(circuit, "SP"), r.sp) << r.t;
        EXPECT_EQ(switch_closed(circuit, "SU"), r.su) << r.t;
        EXPECT_TRUE(switch_closed(circuit, "SS")) << r.t;
    }
}

TEST(SwitchDrivers, LaterBindingPrevailsAndRebindingKeepsItsPlace) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    // ON has duty 1 and OFF duty 0, so each would hold its target closed or open at every time.
    circuit.add_pwm_voltage_source("ON", a, -1, 5.0, 0.0, 1e3, 1.0);
    circuit.add_pwm_voltage_source("OFF", a, -1, 5.0, 0.0, 1e3, 0.0);
    circuit.add_switch("S", a, -1);
    circuit.add_vcswitch("V", a, a, -1);
    circuit.bind_switch_driver("ON", "S");
    // Both are bound to S, and the later binding, OFF, wins, so S is open.
    circuit.bind_switch_driver("OFF", "S");
    const Circuit::Vector x = Circuit::Vector::Zero(circuit.system_size());
    circuit.execute_mixed_domain_step(x, 1e-4);
    EXPECT_FALSE(switch_closed(circuit, "S"));

    // Binding ON again does not move it after OFF, which still prevails.
    circuit.bind_switch_driver("ON", "S");
    circuit.execute_mixed_domain_step(x, 2e-4);
    EXPECT_FALSE(switch_closed(circuit, "S"));

    // Moving the later driver to another switch leaves the first one in charge of S.
    circuit.bind_switch_driver("OFF", "V");
    circuit.execute_mixed_domain_step(x, 3e-4);
    EXPECT_TRUE(switch_closed(circuit, "S"));
    // V is the fourth device; being a vcswitch, it is driven through an active override that
    // carries OFF's open state.
    EXPECT_TRUE(circuit.switch_overrides[3].active);
    EXPECT_FALSE(circuit.switch_overrides[3].state);
}

TEST(SwitchDrivers, FollowTheirSourcesOutsideTheMixedDomainStep) {
    // A circuit without virtual components: the transient calls the drivers itself at every
    // step. Each call says whether a switch changed, and the circuit counts the changes.
    Circuit circuit;
    const int a = circuit.add_node("a");
    // At 1 kHz and duty 0.25, S is closed for the first 0.25 ms of each 1 ms period.
    circuit.add_pwm_voltage_source("P", a, -1, 5.0, 0.0, 1e3, 0.25);
    circuit.add_switch("S", a, -1);
    circuit.add_vcswitch("V", a, a, -1);
    circuit.bind_switch_driver("P", "S");
    struct Row {
        double t;
        bool changed;
        bool closed;
        std::uint64_t changes;
    };
    // The first call closes S from its initial open state and counts once. At exactly 0.25 ms it
    // is already open, so the on-phase excludes its end, and 1 ms starts a new period.
    for (const Row& r : {Row{0.0, true, true, 1}, Row{1e-4, false, true, 1}, Row{2.5e-4, true, false, 2},
                         Row{9e-4, false, false, 2}, Row{1e-3, true, true, 3}}) {
        EXPECT_EQ(circuit.follow_switch_drivers(r.t), r.changed) << r.t;
        EXPECT_EQ(switch_closed(circuit, "S"), r.closed) << r.t;
        EXPECT_EQ(circuit.switch_state_changes(), r.changes) << r.t;
    }
    // A forced state counts when it starts and when it changes, not when it is set again.
    circuit.set_switch_state("V", true);
    circuit.set_switch_state("V", true);
    circuit.set_switch_state("V", false);
    EXPECT_EQ(circuit.switch_state_changes(), 5u);

    // An override left on the driven switch goes at the next follow and counts, even where
    // the switch already stands as its driver wants it.
    SwitchOverride& override = circuit.switch_overrides[circuit.device_index_by_name.at("S")];
    // The override forces S closed, matching what its driver already wants at 1 ms.
    override = SwitchOverride{true, true};
    EXPECT_TRUE(circuit.follow_switch_drivers(1e-3));
    EXPECT_TRUE(switch_closed(circuit, "S"));
    EXPECT_FALSE(override.active);
    EXPECT_EQ(circuit.switch_state_changes(), 6u);
    EXPECT_FALSE(circuit.follow_switch_drivers(1e-3));
    EXPECT_EQ(circuit.switch_state_changes(), 6u);

    // A binding made after the first call is picked up; a target that is not a switch throws.
    circuit.add_resistor("R", a, -1, 1.0);
    // Binding to a resistor succeeds; only the next follow throws.
    circuit.bind_switch_driver("P", "R");
    EXPECT_EQ(thrown_message([&] { circuit.follow_switch_drivers(0.0); }), "Switch not found: R");
}
