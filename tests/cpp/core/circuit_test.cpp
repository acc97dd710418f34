/*
 * Checks how Circuit numbers nodes and branch rows, validates builder arguments, seeds an initial
 * state, spreads the timestep, and drives switches and PWM sources by name. Each test builds a
 * fresh Circuit through its add_* builders, then reads public fields such as connections, devices,
 * conductances and switch_overrides, or assembles and solves the system. Branch rows always come
 * after every node row, so adding a node after a branch owner moves all branch indices. That move
 * is applied lazily, by refresh_topology or by any call that needs it. Error cases compare
 * exception text through thrown_message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/LU>

#include "tarvex/core/circuit.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;

namespace {

using tarvex::testing::thrown_message;

}  // namespace

// One candidate node name and whether add_node must treat it as ground.
struct GroundCase {
    const char* name;
    bool ground;
};

TEST(CircuitNodes, GroundNames) {
    // Only "0" and "gnd" in any letter case are ground; the match is on the whole name, so "00",
    // "gn", "gndx" and "ground" become ordinary nodes.
    for (auto c : {GroundCase{"0", true}, {"gnd", true}, {"GND", true}, {"GnD", true}, {"gnD", true},
                   {"00", false}, {"ground", false}, {"gn", false}, {"gndx", false}}) {
        Circuit circuit;
        // Ground never gets a row: add_node returns the ground index -1 for it.
        EXPECT_EQ(circuit.add_node(c.name) == -1, c.ground) << c.name;
        // A ground name leaves the node count at 0; any other name adds exactly one node.
        EXPECT_EQ(circuit.num_nodes(), c.ground ? 0 : 1) << c.name;
    }
}

// A repeated name returns its first index instead of adding a node, so "a" stays 0 and "b" stays
// 1.
TEST(CircuitNodes, AddNodeIsIdempotentAndLookupsWork) {
    Circuit circuit;
    EXPECT_EQ(circuit.add_node("a"), 0);
    EXPECT_EQ(circuit.add_node("b"), 1);
    EXPECT_EQ(circuit.add_node("a"), 0);
    EXPECT_EQ(circuit.get_node("b"), 1);
    EXPECT_EQ(circuit.get_node("GND"), -1);
    EXPECT_EQ(circuit.node_name(1), "b");
    // Ground reads back as "0", whichever spelling created it.
    EXPECT_EQ(circuit.node_name(-1), "0");
    EXPECT_EQ(thrown_message([&] { circuit.get_node("zz"); }), "Node not found: zz");
    // With two nodes, index 2 is past the end and throws rather than returning a name.
    EXPECT_THROW(circuit.node_name(2), std::out_of_range);
    EXPECT_EQ(Circuit::ground(), -1);
}

// With one node, the first branch row is N + 0 = 1; a second node must push it to 2.
TEST(CircuitBranches, NodeAddedAfterBranchOwnerRenumbers) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_voltage_source("V1", a, -1, 5.0);
    // One node, so V1's branch current sits at row 1.
    EXPECT_EQ(circuit.connections[0].branch_index, 1);
    const int b = circuit.add_node("b");
    // The new node takes index 1, the row V1's branch held, which is why branches must move.
    EXPECT_EQ(b, 1);
    // The shift waits for the next operation that needs it; fields read directly wait for this.
    circuit.refresh_topology();
    EXPECT_EQ(circuit.connections[0].branch_index, 2);
    // The index is stored twice, in the connection and in the device inside the variant; both must
    // move together.
    EXPECT_EQ(std::get<VoltageSource>(circuit.devices[0]).branch_index, 2);
    // Node voltages come first in node order, then one current per branch owner.
    EXPECT_EQ(circuit.signal_names(), (std::vector<std::string>{"V(a)", "V(b)", "I(V1)"}));
    EXPECT_EQ(circuit.system_size(), 3);
}

// Nodes and branch owners interleaved, as a netlist read from top to bottom adds them:
// every branch still ends at N + k, in every copy, and the assembly uses those rows.
TEST(CircuitBranches, InterleavedNodesAndOwnersNumberBranchesAfterAllNodes) {
    Circuit circuit;
    int previous = circuit.add_node("n0");
    circuit.add_voltage_source("V1", previous, -1, 2.0);
    for (int k = 1; k <= 3; ++k) {
        const int node = circuit.add_node("n" + std::to_string(k));
        circuit.add_inductor("L" + std::to_string(k), previous, node, 1e-3);
        previous = node;
    }
    circuit.add_resistor("R1", previous, -1, 4.0);
    // The copy is made while branch numbering may still be pending; both copies must report final
    // rows.
    const Circuit copy = circuit;
    for (const Circuit* c : {static_cast<const Circuit*>(&circuit), &copy}) {
        EXPECT_EQ(c->signal_names(), (std::vector<std::string>{"V(n0)", "V(n1)", "V(n2)", "V(n3)", "I(V1)", "I(L1)",
                                                              "I(L2)", "I(L3)"}));
        for (int d = 0; d < 4; ++d) {
            // Four nodes put V1 at row 4 and L1 to L3 at rows 5 to 7; connection 4 is R1, which
            // has no branch.
            EXPECT_EQ(c->connections[static_cast<std::size_t>(d)].branch_index, 4 + d);
        }
        EXPECT_EQ(std::get<VoltageSource>(c->devices[0]).branch_index, 4);
    }
    // At DC the inductors are shorts: 2 V across 4 ohm, 0.5 A through every branch.
    Circuit::SparseMatrix G;
    Eigen::VectorXd b;
    circuit.assemble_dc(G, b);
    // A dense full-pivot LU solve keeps the check independent of any sparse solver.
    const Eigen::VectorXd x = Eigen::MatrixXd(G).fullPivLu().solve(b);
    for (int k = 5; k < 8; ++k) {
        EXPECT_NEAR(x[k], 0.5, 1e-12);
    }
    // V1 carries the same 0.5 A with the opposite sign, under the branch current sign convention
    // assemble_dc uses.
    EXPECT_NEAR(x[4], -0.5, 1e-12);
}

// Every branch-owning builder, including a transformer that needs two rows, is renumbered when a
// node is added after it.
TEST(CircuitBranches, EveryOwnerAndTransformerPair) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    circuit.add_inductor("L1", a, b, 1e-3);
    circuit.add_transformer("T1", a, -1, b, -1, 2.0);
    circuit.add_pwm_voltage_source("P1", a, -1, 5.0, 0.0, 1e3, 0.5);
    circuit.add_sine_voltage_source("S1", b, -1, 1.0, 50.0);
    circuit.add_pulse_voltage_source("U1", b, -1, PulseParams{});
    circuit.add_resistor("R1", a, b, 10.0);
    // L1, the transformer's two windings, P1, S1 and U1 make 6 branches; the resistor adds none.
    EXPECT_EQ(circuit.num_branches(), 6);
    const int c = circuit.add_node("c");
    EXPECT_EQ(c, 2);
    // signal_names applies the pending shift, so the devices read below already show the
    // three-node numbering: rows 3 to 8.
    EXPECT_EQ(circuit.signal_names(),
              (std::vector<std::string>{"V(a)", "V(b)", "V(c)", "I(L1)", "I(T1)", "I(T1_2)", "I(P1)", "I(S1)",
                                        "I(U1)"}));
    const auto& t = std::get<Transformer>(circuit.devices[1]);
    EXPECT_EQ(t.branch_index, 4);
    // The transformer's second winding takes the row right after its first and is named with a
    // "_2" suffix.
    EXPECT_EQ(t.branch_index2, 5);
    EXPECT_EQ(std::get<PulseVoltageSource>(circuit.devices[4]).branch_index, 8);
    // Connection 5 is R1; -1 marks a device with no branch row.
    EXPECT_EQ(circuit.connections[5].branch_index, -1);
}

// Duplicate device names are accepted; the name map keeps the first device under that name.
TEST(CircuitDevices, RegistrationAndDuplicateNames) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    circuit.add_resistor("R", a, b, 100.0);
    circuit.add_resistor("R", a, -1, 200.0);
    circuit.add_capacitor("C", a, a, 1e-6);  // both terminals on one node count once
    EXPECT_EQ(circuit.device_index_by_name.at("R"), 0u);
    // Node a is touched by R, R and C (3 devices); b only by the first R.
    EXPECT_EQ(circuit.node_device_count, (std::vector<std::size_t>{3, 1}));
    // There is one override slot per device, switches or not.
    EXPECT_EQ(circuit.switch_overrides.size(), 3u);
    // Only the resistors add conductance entries; the capacitor does not.
    ASSERT_EQ(circuit.conductances.size(), 2u);
    EXPECT_DOUBLE_EQ(circuit.conductances[1].g, 1.0 / 200.0);
    // Ground is stored as -1 in the conductance's second terminal.
    EXPECT_EQ(circuit.conductances[1].node_b, -1);
    EXPECT_EQ(circuit.num_devices(), 3u);
}

// The snubber registers two devices, a resistor then a capacitor, named after it with "__R" and
// "__C".
TEST(CircuitDevices, SnubberAddsResistorAndCapacitor) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_snubber_rc("S", a, -1, 10.0, 1e-9, 1.0);
    ASSERT_EQ(circuit.num_devices(), 2u);
    EXPECT_EQ(circuit.connections[0].name, "S__R");
    EXPECT_EQ(circuit.connections[1].name, "S__C");
    // The last argument is the capacitor's initial voltage.
    EXPECT_DOUBLE_EQ(std::get<Capacitor>(circuit.devices[1]).previous_voltage, 1.0);
}

// Valid indices run from -1 to num_nodes - 1; -2 is refused like any index past the end.
TEST(CircuitDevices, BuildersRejectUnknownNodeIndices) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    EXPECT_EQ(thrown_message([&] { circuit.add_resistor("R", a, 1, 1.0); }), "Node index out of range: 1");
    EXPECT_THROW(circuit.add_voltage_source("V", -2, a, 1.0), std::out_of_range);
    EXPECT_THROW(circuit.add_transformer("T", a, -1, 7, -1), std::out_of_range);
    EXPECT_THROW(circuit.add_snubber_rc("S", a, 3, 1.0, 1e-9), std::out_of_range);
    // A refused builder leaves nothing behind: no device, branch, connection or name entry.
    EXPECT_EQ(circuit.num_devices(), 0u);
    EXPECT_EQ(circuit.num_branches(), 0);
    EXPECT_TRUE(circuit.connections.empty());
    EXPECT_TRUE(circuit.device_index_by_name.empty());
}

// Zero, infinities, NaN and subnormals of either sign are refused; an ordinary negative value is
// accepted.
TEST(CircuitDevices, ResistanceMustBeFiniteAndNonZero) {
    // 1e-320 is finite and non-zero, but its conductance overflows.
    for (double r : {0.0, std::numeric_limits<double>::infinity(), std::nan(""), 1e-320, -1e-320}) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        EXPECT_EQ(thrown_message([&] { circuit.add_resistor("R", a, -1, r); }),
                  "Resistance must be finite and non-zero")
            << r;
        // The refused resistor must not leave a device or a conductance entry behind.
        EXPECT_EQ(circuit.num_devices(), 0u);
        EXPECT_TRUE(circuit.conductances.empty());
    }
    Circuit circuit;
    circuit.add_resistor("Rneg", circuit.add_node("a"), -1, -50.0);
    // g is 1 / R, so -50 ohm gives -0.02 S.
    EXPECT_DOUBLE_EQ(circuit.conductances[0].g, -0.02);
}

// One builder case: the expected error, a callback that passes the value under test, and whether
// -2.0 must be accepted.
struct BuilderCase {
    const char* message;
    // -2.0 is accepted only when this is true; waveform frequencies and times are checked with it
    // false.
    std::function<void(Circuit&, double)> add;  // adds one device whose named value is the given one
    bool negative_allowed = true;
};

TEST(CircuitDevices, BuildersRefuseValuesThatAreNotFinite) {
    // Each helper returns a builder that changes one field through a pointer to member and keeps
    // the other defaults, so only that field can trigger the error.
    auto pwm = [](double PWMParams::*field) {
        return [field](Circuit& c, double v) {
            PWMParams p;
            p.*field = v;
            c.add_pwm_voltage_source("P", 0, -1, p);
        };
    };
    auto sine = [](double SineParams::*field) {
        return [field](Circuit& c, double v) {
            SineParams p;
            p.*field = v;
            c.add_sine_voltage_source("S", 0, -1, p);
        };
    };
    auto pulse = [](double PulseParams::*field) {
        return [field](Circuit& c, double v) {
            PulseParams p;
            p.*field = v;
            c.add_pulse_voltage_source("P", 0, -1, p);
        };
    };
    auto mosfet = [](double MOSFET::Params::*field) {
        return [field](Circuit& c, double v) {
            MOSFET::Params p;
            p.*field = v;
            // MOSFET and IGBT cases use nodes 0 and 1, which is why every circuit below adds two
            // nodes.
            c.add_mosfet("M", 0, 1, -1, p);
        };
    };
    auto igbt = [](double IGBT::Params::*field) {
        return [field](Circuit& c, double v) {
            IGBT::Params p;
            p.*field = v;
            c.add_igbt("Q", 0, 1, -1, p);
        };
    };
    // Several builders share one message, such as "Initial condition must be finite", so a case is
    // identified by its callback as well as its text.
    const std::vector<BuilderCase> cases{
        {"Capacitance must be finite", [](Circuit& c, double v) { c.add_capacitor("C", 0, -1, v); }},
        {"Initial condition must be finite", [](Circuit& c, double v) { c.add_capacitor("C", 0, -1, 1e-6, v); }},
        {"Inductance must be finite", [](Circuit& c, double v) { c.add_inductor("L", 0, -1, v); }},
        {"Initial condition must be finite", [](Circuit& c, double v) { c.add_inductor("L", 0, -1, 1e-3, v); }},
        {"Resistance must be finite and non-zero",
         [](Circuit& c, double v) { c.add_snubber_rc("SN", 0, -1, v, 1e-9); }},
        {"Capacitance must be finite", [](Circuit& c, double v) { c.add_snubber_rc("SN", 0, -1, 10.0, v); }},
        {"Initial condition must be finite",
         [](Circuit& c, double v) { c.add_snubber_rc("SN", 0, -1, 10.0, 1e-9, v); }},
        {"Voltage must be finite", [](Circuit& c, double v) { c.add_voltage_source("V", 0, -1, v); }},
        {"Current must be finite", [](Circuit& c, double v) { c.add_current_source("I", 0, -1, v); }},
        {"g_on must be finite", [](Circuit& c, double v) { c.add_diode("D", 0, -1, v); }},
        {"g_off must be finite", [](Circuit& c, double v) { c.add_diode("D", 0, -1, 1e3, v); }},
        {"g_on must be finite", [](Circuit& c, double v) { c.add_switch("S", 0, -1, true, v); }},
        {"g_off must be finite", [](Circuit& c, double v) { c.add_switch("S", 0, -1, true, 1e6, v); }},
        {"v_threshold must be finite", [](Circuit& c, double v) { c.add_vcswitch("S", 0, 1, -1, v); }},
        {"g_on must be finite", [](Circuit& c, double v) { c.add_vcswitch("S", 0, 1, -1, 2.5, v); }},
        {"g_off must be finite", [](Circuit& c, double v) { c.add_vcswitch("S", 0, 1, -1, 2.5, 1e3, v); }},
        {"vth must be finite", mosfet(&MOSFET::Params::vth)},
        {"kp must be finite", mosfet(&MOSFET::Params::kp)},
        {"lambda_ must be finite", mosfet(&MOSFET::Params::lambda_)},
        {"g_off must be finite", mosfet(&MOSFET::Params::g_off)},
        {"vth must be finite", igbt(&IGBT::Params::vth)},
        {"g_on must be finite", igbt(&IGBT::Params::g_on)},
        {"g_off must be finite", igbt(&IGBT::Params::g_off)},
        {"v_ce_sat must be finite", igbt(&IGBT::Params::v_ce_sat)},
        {"Turns ratio must be finite and non-zero",
         [](Circuit& c, double v) { c.add_transformer("T", 0, -1, 1, -1, v); }},
        {"v_high must be finite", pwm(&PWMParams::v_high)},
        {"v_low must be finite", pwm(&PWMParams::v_low)},
        {"frequency must be finite", pwm(&PWMParams::frequency), false},
        {"duty must be finite", pwm(&PWMParams::duty)},
        {"phase must be finite", pwm(&PWMParams::phase)},
        {"dead_time must be finite", pwm(&PWMParams::dead_time), false},
        {"rise_time must be finite", pwm(&PWMParams::rise_time), false},
        {"fall_time must be finite", pwm(&PWMParams::fall_time), false},
        {"frequency must be finite",
         [](Circuit& c, double v) { c.add_pwm_voltage_source("P", 0, -1, 5.0, 0.0, v, 0.5); }, false},
        {"amplitude must be finite", sine(&SineParams::amplitude)},
        {"offset must be finite", sine(&SineParams::offset)},
        {"frequency must be finite", sine(&SineParams::frequency)},
        {"phase must be finite", sine(&SineParams::phase)},
        {"v_initial must be finite", pulse(&PulseParams::v_initial)},
        {"v_pulse must be finite", pulse(&PulseParams::v_pulse)},
        {"t_delay must be finite", pulse(&PulseParams::t_delay), false},
        {"t_rise must be finite", pulse(&PulseParams::t_rise), false},
        {"t_fall must be finite", pulse(&PulseParams::t_fall), false},
        {"t_width must be finite", pulse(&PulseParams::t_width), false},
        {"period must be finite", pulse(&PulseParams::period), false},
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const BuilderCase& c : cases) {
        // NaN and both infinities must each throw the same message.
        for (double bad : {std::nan(""), inf, -inf}) {
            Circuit circuit;
            circuit.add_node("a");
            circuit.add_node("b");
            EXPECT_EQ(thrown_message([&] { c.add(circuit, bad); }), c.message) << c.message << " " << bad;
            EXPECT_EQ(circuit.num_devices(), 0u) << c.message;
            // Sources and inductors own branches, so a refused one must also leave the branch
            // count at 0.
            EXPECT_EQ(circuit.num_branches(), 0) << c.message;
        }
        // Any finite value these fields take, a negative one included, is still accepted;
        // a waveform's frequency and times refuse negative values too.
        Circuit circuit;
        circuit.add_node("a");
        circuit.add_node("b");
        if (c.negative_allowed) {
            EXPECT_NO_THROW(c.add(circuit, -2.0)) << c.message;
        }
    }
    // Turns ratio follows the resistance rule: zero and 1e-320 are refused even though they are
    // finite.
    for (double ratio : {0.0, 1e-320}) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        EXPECT_EQ(thrown_message([&] { circuit.add_transformer("T", a, -1, a, -1, ratio); }),
                  "Turns ratio must be finite and non-zero");
        EXPECT_EQ(circuit.num_devices(), 0u);
    }
}

// The source fixes a at 5 V; the capacitor's initial voltage of 2 V from a to b gives b = 5 - 2 =
// 3 V.
TEST(CircuitInitialState, SourceAndCapacitorChain) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    circuit.add_voltage_source("V", a, -1, 5.0);
    circuit.add_capacitor("C", a, b, 1e-6, 2.0);
    const auto x = circuit.initial_state();
    // Two nodes plus V's branch make three entries.
    ASSERT_EQ(x.size(), 3);
    EXPECT_DOUBLE_EQ(x[a], 5.0);
    EXPECT_DOUBLE_EQ(x[b], 3.0);
    // Branch currents start at 0 unless a device gives one.
    EXPECT_DOUBLE_EQ(x[2], 0.0);
}

// Each kind of voltage source writes its initial output onto its positive node, or its negated
// output when that node is ground.
TEST(CircuitInitialState, SourcesSeedTheirNodes) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    const int c = circuit.add_node("c");
    const int d = circuit.add_node("d");
    circuit.add_voltage_source("V", -1, a, 4.0);  // npos grounded: the node sits at -V
    circuit.add_sine_voltage_source("S", b, -1, 10.0, 50.0, 1.0);
    PWMParams pwm;
    pwm.v_high = 12.0;
    circuit.add_pwm_voltage_source("P", c, -1, pwm);
    PulseParams pulse;
    pulse.v_initial = -2.0;
    circuit.add_pulse_voltage_source("U", d, -1, pulse);
    circuit.set_current_time(7.5e-5);  // the PWM seed is taken at t = 0 whatever the time
    const auto x = circuit.initial_state();
    EXPECT_DOUBLE_EQ(x[a], -4.0);
    // Amplitude 10 and frequency 50 do not reach the seed; only the offset of 1 V does.
    EXPECT_DOUBLE_EQ(x[b], 1.0);  // offset only
    EXPECT_DOUBLE_EQ(x[c], 12.0);
    EXPECT_DOUBLE_EQ(x[d], -2.0);
}

// A closed switch carries a known voltage across: S1 gives b = 3 V, and S3 ties d to ground.
TEST(CircuitInitialState, SwitchesAndInductors) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    const int c = circuit.add_node("c");
    const int d = circuit.add_node("d");
    circuit.add_voltage_source("V", a, -1, 3.0);
    circuit.add_switch("S1", a, b, true);
    circuit.add_switch("S2", b, c, false);
    circuit.add_switch("S3", d, -1, true);
    circuit.add_capacitor("C", c, d, 1e-6, 1.5);  // neither known: c = ic, d = 0
    circuit.add_inductor("L", a, c, 1e-3, 0.25);
    const auto x = circuit.initial_state();
    EXPECT_DOUBLE_EQ(x[a], 3.0);
    EXPECT_DOUBLE_EQ(x[b], 3.0);
    // The inductor from a to c does not copy a's 3 V to c, so c takes the capacitor's 1.5 V.
    EXPECT_DOUBLE_EQ(x[c], 1.5);
    EXPECT_DOUBLE_EQ(x[d], 0.0);
    // Connection 5 is L, whose branch starts at its initial current of 0.25 A.
    EXPECT_DOUBLE_EQ(x[circuit.connections[5].branch_index], 0.25);
    // Connection 0 is V, whose branch current starts at 0.
    EXPECT_DOUBLE_EQ(x[circuit.connections[0].branch_index], 0.0);
}

TEST(CircuitTimestep, RejectsInvalidAndPropagates) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_capacitor("C", a, -1, 1e-6);
    circuit.add_inductor("L", a, -1, 1e-3);
    // Zero, negative and non-finite steps throw and leave the step at its default of 1e-6 s.
    for (double dt : {0.0, -1e-6, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(thrown_message([&] { circuit.set_timestep(dt); }), "Timestep must be finite and > 0") << dt;
        EXPECT_DOUBLE_EQ(circuit.timestep(), 1e-6);
    }
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(circuit.system_size());
    Circuit::SparseMatrix J;
    Eigen::VectorXd f;
    circuit.assemble_jacobian(J, f, x);
    // The capacitor's companion conductance at the default step, read from the a-a diagonal with x
    // = 0.
    const double g_before = J.coeff(a, a);
    circuit.set_timestep(1e-9);
    EXPECT_DOUBLE_EQ(circuit.timestep(), 1e-9);
    // set_timestep copies the new step into every capacitor and inductor device.
    EXPECT_DOUBLE_EQ(std::get<Capacitor>(circuit.devices[0]).dt, 1e-9);
    EXPECT_DOUBLE_EQ(std::get<Inductor>(circuit.devices[1]).dt, 1e-9);
    // The capacitor's companion conductance follows the step: C/h (or 2C/h), a thousand times larger.
    circuit.assemble_jacobian(J, f, x);
    EXPECT_DOUBLE_EQ(J.coeff(a, a) / g_before, 1e3);
}

// set_switch_state works on four kinds of device by name, but not in the same way.
TEST(CircuitSwitching, SwitchStateAndOverrides) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    circuit.add_switch("S", a, b);
    circuit.add_mosfet("M", a, b, -1);
    circuit.add_vcswitch("VS", a, b, -1);
    circuit.add_igbt("Q", a, b, -1);
    circuit.add_resistor("R", a, b, 1.0);

    circuit.set_switch_state("M", true);
    // MOSFET, VC switch and IGBT are forced through an override at their device index: active,
    // plus the state to force.
    EXPECT_TRUE(circuit.switch_overrides[1].active);
    EXPECT_TRUE(circuit.switch_overrides[1].state);
    circuit.set_switch_state("VS", false);
    EXPECT_TRUE(circuit.switch_overrides[2].active);
    EXPECT_FALSE(circuit.switch_overrides[2].state);
    circuit.set_switch_state("Q", true);
    EXPECT_TRUE(circuit.switch_overrides[3].active);

    // A stale override on the ideal switch shows that setting its state directly turns that
    // override off.
    circuit.switch_overrides[0] = {true, true};
    circuit.set_switch_state("S", true);
    EXPECT_TRUE(std::get<IdealSwitch>(circuit.devices[0]).is_closed());
    EXPECT_FALSE(circuit.switch_overrides[0].active);
    // Only the active flag is cleared; the stored state is left as it was.
    EXPECT_TRUE(circuit.switch_overrides[0].state);

    // A resistor has a name but is not a switch, so it gets the same error as an unknown name.
    EXPECT_EQ(thrown_message([&] { circuit.set_switch_state("R", true); }), "Switch not found: R");
    EXPECT_EQ(thrown_message([&] { circuit.set_switch_state("nope", true); }), "Switch not found: nope");
}

TEST(CircuitSwitching, PwmOperationsByName) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_pwm_voltage_source("P", a, -1, 5.0, 0.0, 1e3, 0.5);
    circuit.add_sine_voltage_source("S", a, -1, 1.0, 50.0);

    // Duty above 1 is clamped to 1.
    circuit.set_pwm_duty("P", 1.5);
    EXPECT_DOUBLE_EQ(std::get<PWMVoltageSource>(circuit.devices[0]).params().duty, 1.0);
    circuit.set_pwm_duty("P", 0.25);
    // At 1 kHz with duty 0.25, the source is on for the first 2.5e-4 s of each period: 2e-4 is on
    // and 3e-4 is off.
    circuit.set_current_time(2e-4);
    EXPECT_TRUE(circuit.get_pwm_state("P"));
    circuit.set_current_time(3e-4);
    EXPECT_FALSE(circuit.get_pwm_state("P"));
    // A duty callback replaces the stored duty: 0.9 keeps 3e-4 on.
    circuit.set_pwm_duty_callback("P", [](double) { return 0.9; });
    EXPECT_TRUE(circuit.get_pwm_state("P"));
    circuit.clear_pwm_duty_callback("P");
    // Clearing the callback brings back the stored 0.25, so 3e-4 is off again.
    EXPECT_FALSE(circuit.get_pwm_state("P"));

    // A sine source is not PWM, so lookups by its name fail like lookups of an unknown name.
    EXPECT_EQ(thrown_message([&] { circuit.set_pwm_duty("S", 0.5); }), "PWM source not found: S");
    EXPECT_EQ(thrown_message([&] { circuit.get_pwm_state("X"); }), "PWM source not found: X");
    EXPECT_EQ(thrown_message([&] { circuit.clear_pwm_duty_callback("S"); }), "PWM source not found: S");
}

TEST(CircuitSwitching, DriverBindings) {
    Circuit circuit;
    // The driver name is checked first, so with both names empty its message is the one reported.
    EXPECT_EQ(thrown_message([&] { circuit.bind_switch_driver("", ""); }), "Driver source name must not be empty");
    EXPECT_EQ(thrown_message([&] { circuit.bind_switch_driver("P", ""); }), "Target switch name must not be empty");
    circuit.bind_switch_driver("P", "S1");
    circuit.bind_switch_driver("P", "S2");
    // Bindings are keyed by driver, so binding P again replaces S1 with S2.
    EXPECT_EQ(circuit.switch_driver_bindings.at("P"), "S2");
}

TEST(CircuitQueries, TimeVaryingAndNonlinear) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    // Neither the ideal switch nor the voltage-controlled switch makes the circuit nonlinear or
    // time-varying.
    circuit.add_switch("S", a, -1);
    circuit.add_vcswitch("VS", a, a, -1);
    EXPECT_FALSE(circuit.has_nonlinear());
    EXPECT_FALSE(circuit.has_time_varying());
    // Virtual components count too, matched by their type string.
    circuit.virtual_component_list.push_back({"Thyristor", "X", {}, {}, {}});
    EXPECT_FALSE(circuit.has_nonlinear());  // type strings compare exactly
    circuit.virtual_component_list.push_back({"thyristor", "T", {}, {}, {}});
    EXPECT_TRUE(circuit.has_nonlinear());

    Circuit with_diode;
    with_diode.add_diode("D", with_diode.add_node("a"), -1);
    EXPECT_TRUE(with_diode.has_nonlinear());
    with_diode.add_sine_voltage_source("S", 0, -1, 1.0, 50.0);
    // A sine source makes the circuit time-varying; the diode alone does not decide that.
    EXPECT_TRUE(with_diode.has_time_varying());
}
