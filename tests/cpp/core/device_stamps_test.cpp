/*
 * Checks what each device kind writes into the assembled equations: the transient Jacobian J and
 * residual f that jacobian_at or device_stamps_at form at a node-voltage vector, and the DC matrix
 * G and right side b from dc_system. Each case builds a small Circuit, where add_node hands out
 * row indices in order and -1 is ground. It then sets state such as thermal scales, switch states
 * or the current time, and compares single entries with values worked from the device parameters.
 * The last case solves a whole circuit both by one newton_step and through the DC system, and
 * checks that the two agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/assembly_support.hpp"
#include "tarvex/core/ground_paths.hpp"

using namespace tarvex::v1;
using namespace assembly_support;

// One diode case: the thermal_scale vector assigned whole to the circuit, and the conductance
// expected once that scale is applied.
struct ScaleCase {
    const char* name;
    std::vector<double> thermal_scale;
    double expected_g;
};

TEST(DeviceStamps, DiodeConductanceFollowsThermalScale) {
    // The diode has g_on 1e3 and sits at 0.5 V, so it conducts, and its conductance is g_on
    // divided by the clamped scale: 2 gives 500, 10 clamps to 4 giving 250, 0.01 clamps to 0.05
    // giving 2e4, and an empty vector leaves 1e3.
    const ScaleCase cases[] = {
        {"scale 2", {2.0}, 500.0},
        {"scale above 4 is 4", {10.0}, 250.0},
        {"scale below 0.05 is 0.05", {0.01}, 2e4},
        {"no entry", {}, 1000.0},
    };
    for (const ScaleCase& c : cases) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        circuit.add_diode("D1", a, -1, 1e3, 1e-9);
        circuit.thermal_scale = c.thermal_scale;
        const Assembled r = jacobian_at(circuit, Eigen::VectorXd::Constant(1, 0.5));
        EXPECT_DOUBLE_EQ(r.J(0, 0), c.expected_g) << c.name;
        // The residual is the diode current g·v, so at 0.5 V it is half the conductance.
        EXPECT_DOUBLE_EQ(r.f[0], 0.5 * c.expected_g) << c.name;
    }
}

// A resistor stamps through the circuit's conductance list: its scale reaches every form of
// assembly, also one that follows an assembly at another scale, and scale 1 gives back
// exactly the conductance it was built with.
TEST(DeviceStamps, ResistorConductanceFollowsItsThermalScale) {
    // Node a is row 0 and b is row 1. R2 is the third device added, index 2, so a change in its
    // scale shows in row 1 only.
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    circuit.add_resistor("R1", a, -1, 1e3);
    circuit.add_capacitor("C1", a, b, 1e-6);
    circuit.add_resistor("R2", b, -1, 3e3);
    const Eigen::VectorXd x = Eigen::Vector2d(1.0, 2.0);
    const Assembled cold = jacobian_at(circuit, x);
    struct Case {
        double scale;
        double expected_g;
    };
    // The expected conductance is 1/(3e3·scale) with the scale clamped to [0.05, 4]: 10 becomes 4
    // giving 1/12e3, and 0.01 becomes 0.05 giving 1/150. The last case, scale 1, returns to the
    // cold circuit.
    for (auto c : {Case{2.0, 1.0 / 6e3}, {10.0, 1.0 / 12e3}, {0.01, 1.0 / 150.0}, {1.0, 1.0 / 3e3}}) {
        circuit.set_thermal_scale(2, c.scale);
        const Assembled r = jacobian_at(circuit, x);
        // Beside the capacitor's companion conductance of about 2 S.
        EXPECT_NEAR(r.J(1, 1) - cold.J(1, 1), c.expected_g - 1.0 / 3e3, 1e-14) << c.scale;
        // The residual of row 1 changes by the conductance change times x[1] = 2 V.
        EXPECT_NEAR(r.f[1] - cold.f[1], 2.0 * (c.expected_g - 1.0 / 3e3), 1e-14) << c.scale;
        // R1 carries no scale, so row 0 stays unchanged bit for bit.
        EXPECT_EQ(r.J(0, 0), cold.J(0, 0)) << c.scale;
        // In DC the capacitor adds its 1e-12 S.
        EXPECT_NEAR(dc_system(circuit).G(1, 1), c.expected_g + 1e-12, 1e-18) << c.scale;
    }
    // After the scale-1 case the matrix must equal the cold one exactly, not merely within
    // rounding.
    EXPECT_EQ(jacobian_at(circuit, x).J, cold.J);
    // The vector holds one entry per device. Index 3 lies past the three devices, so setting it
    // throws.
    EXPECT_EQ(circuit.thermal_scale, (std::vector<double>{1.0, 1.0, 1.0}));
    EXPECT_THROW(circuit.set_thermal_scale(3, 2.0), std::out_of_range);
}

// At 0 V and in reverse the diode stamps its g_off. A g_off of 0 is floored to 1e-18 rather than
// left at zero.
TEST(DeviceStamps, DiodeStateAndFloors) {
    struct Case {
        const char* name;
        double g_off;
        double v;
        double expected_g;
    };
    // A diode that conducts nothing when off holds no node: its node gets the floating shunt.
    for (auto c : {Case{"zero volts is off", 1e-9, 0.0, 1e-9}, {"reverse", 1e-9, -2.0, 1e-9},
                   {"zero off-conductance is floored", 0.0, -1.0, 1e-18 + floating_node_conductance}}) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        circuit.add_diode("D1", a, -1, 1e3, c.g_off);
        EXPECT_DOUBLE_EQ(jacobian_at(circuit, Eigen::VectorXd::Constant(1, c.v)).J(0, 0), c.expected_g) << c.name;
    }
    // DC follows the stored conducting flag, not a voltage.
    Circuit circuit;
    const int a = circuit.add_node("a");
    // Added without conductances, the diode takes g_off 1e-9 and g_on 1e3 and starts not
    // conducting.
    circuit.add_diode("D1", a, -1);
    EXPECT_DOUBLE_EQ(dc_system(circuit).G(0, 0), 1e-9);
    // devices holds a variant; std::get reaches the IdealDiode to flip its stored flag, which
    // dc_system reads.
    std::get<IdealDiode>(circuit.devices[0]).conducting = true;
    EXPECT_DOUBLE_EQ(dc_system(circuit).G(0, 0), 1e3);
}

TEST(DeviceStamps, IdealSwitchUsesItsOwnConductances) {
    struct Case {
        const char* name;
        bool closed;
        double g_on;
        double g_off;
        double expected;
    };
    // Both assembly paths choose the switch's own g_on or g_off by its closed flag.
    for (auto c : {Case{"closed default", true, 1e6, 1e-12, 1e6}, {"open default", false, 1e6, 1e-12, 1e-12},
                   {"closed g_on 10", true, 10.0, 1e-12, 10.0}, {"open g_off 1e-3", false, 1e6, 1e-3, 1e-3}}) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        circuit.add_switch("S1", a, -1, c.closed, c.g_on, c.g_off);
        EXPECT_DOUBLE_EQ(jacobian_at(circuit, Eigen::VectorXd::Constant(1, 2.0)).J(0, 0), c.expected) << c.name;
        EXPECT_DOUBLE_EQ(dc_system(circuit).G(0, 0), c.expected) << c.name;
    }
}

TEST(DeviceStamps, VoltageControlledSwitchTransition) {
    Circuit circuit;
    const int c = circuit.add_node("c");
    const int t1 = circuit.add_node("t1");
    // The control node is c, the terminals are t1 and ground, the threshold is 2.5 V, g_on is 1e3
    // and g_off is 1e-9.
    circuit.add_vcswitch("W1", c, t1, -1, 2.5, 1e3, 1e-9);
    const Assembled at_threshold = jacobian_at(circuit, Eigen::Vector2d(2.5, 1.0));
    // At the threshold the conductance sits midway between g_off and g_on.
    EXPECT_DOUBLE_EQ(at_threshold.J(t1, t1), (1e3 + 1e-9) / 2.0);
    EXPECT_DOUBLE_EQ(at_threshold.J(t1, c), 1.0 * (1e3 - 1e-9));  // v·dg/dVc
    const Assembled well_on = jacobian_at(circuit, Eigen::Vector2d(5.5, 1.0));
    // Three volts above the threshold the conductance is within 1e-5, relative, of g_on.
    EXPECT_NEAR(well_on.J(t1, t1), 1e3, 1e-5 * 1e3);
    // DC does not look at the control voltage.
    EXPECT_DOUBLE_EQ(dc_system(circuit).G(t1, t1), 1e-9);
}

// One control-node case: the device type by its letter, whether a 1 MΩ resistor also holds the
// control node, and the tie conductance the forced device should add.
struct TieCase {
    const char* name;
    const char* device;
    bool resistor_on_control;
    double expected_tie;
};

TEST(DeviceStamps, ForcedSwitchTiesAnOtherwiseFloatingControlNode) {
    for (auto c : {TieCase{"vcswitch alone", "W", false, 1000.0}, {"vcswitch with resistor", "W", true, 0.0},
                   {"mosfet alone", "M", false, 1000.0}, {"mosfet with resistor", "M", true, 0.0},
                   {"igbt alone", "Q", false, 1000.0}, {"igbt with resistor", "Q", true, 0.0}}) {
        Circuit circuit;
        const int ctrl = circuit.add_node("ctrl");
        const int d = circuit.add_node("d");
        const std::string kind = c.device;
        if (kind == "W") {
            circuit.add_vcswitch("X", ctrl, d, -1);
        } else if (kind == "M") {
            circuit.add_mosfet("X", ctrl, d, -1);
        } else {
            circuit.add_igbt("X", ctrl, d, -1);
        }
        if (c.resistor_on_control) {
            circuit.add_resistor("RG", ctrl, -1, 1e6);
        }
        // Alone, the control node also floats, and its group's shunt holds it.
        const double g_held = c.resistor_on_control ? 1e-6 : floating_node_conductance;
        // With the state forced, the device ties an otherwise empty ctrl with 1000 S, and adds no
        // tie once the resistor is there.
        circuit.set_switch_state("X", true);
        const Assembled r = jacobian_at(circuit, Eigen::Vector2d(0.3, 1.0));
        EXPECT_DOUBLE_EQ(r.J(ctrl, ctrl), c.expected_tie + g_held) << c.name;
        // The ctrl row of f is the total conductance at ctrl times its 0.3 V.
        EXPECT_DOUBLE_EQ(r.f[ctrl], (c.expected_tie + g_held) * 0.3) << c.name;
        EXPECT_EQ(r.J(d, ctrl), 0.0) << c.name;  // a forced device ignores its control node
    }
}

// Expected drain current with its derivatives: gm against the gate voltage and gds against the
// drain voltage.
struct MosfetCase {
    const char* name;
    bool nmos;
    double vg, vd, vs;
    double id;  // current into the drain from the circuit's side (the drain row of f)
    double gm, gds;
};

TEST(DeviceStamps, MosfetLevelOne) {
    // With lambda 0 and the default vth of 2 V, the overdrive is 3 V, and the numbers fit a square
    // law of gain 0.1 A/V². Saturation gives 0.05·9 = 0.45 A with gm 0.3. Linear at vds 1 V gives
    // 0.1·(3 − 0.5) = 0.25 A, gm 0.1 and gds 0.2. Cutoff leaves only a 1e-12 S leak, 1e-11 A at 10
    // V.
    const MosfetCase cases[] = {
        {"nmos saturation", true, 5.0, 10.0, 0.0, 0.45, 0.3, 0.0},
        {"nmos linear", true, 5.0, 1.0, 0.0, 0.25, 0.1, 0.2},
        {"nmos cutoff", true, 1.0, 10.0, 0.0, 1e-11, 0.0, 1e-12},
        {"pmos saturation", false, 5.0, 0.0, 10.0, -0.45, 0.3, 0.0},
    };
    for (const MosfetCase& c : cases) {
        Circuit circuit;
        const int g = circuit.add_node("g");
        const int d = circuit.add_node("d");
        const int s = circuit.add_node("s");
        MOSFET::Params params;
        params.lambda_ = 0.0;
        params.is_nmos = c.nmos;
        circuit.add_mosfet("M1", g, d, s, params);
        const Assembled r = device_stamps_at(circuit, Eigen::Vector3d(c.vg, c.vd, c.vs));
        EXPECT_NEAR(r.f[d], c.id, 1e-15) << c.name;
        // The current leaves through the source, so the source row carries the negative of the
        // drain row.
        EXPECT_NEAR(r.f[s], -c.id, 1e-15) << c.name;
        EXPECT_NEAR(r.J(d, g), c.gm, 1e-15) << c.name;
        EXPECT_NEAR(r.J(d, d), c.gds, 1e-15) << c.name;
        // The current depends only on voltages relative to the source, so the source column is
        // minus the sum of the other two.
        EXPECT_NEAR(r.J(d, s), -(c.gm + c.gds), 1e-15) << c.name;
        EXPECT_EQ(r.f[g], 0.0) << c.name;  // no gate current
    }
}

TEST(DeviceStamps, IgbtConductsOnlyForward) {
    struct Case {
        const char* name;
        double vg, vc;
        double expected;
    };
    // The default g_on is 1e4. A reverse collector voltage or a 4 V gate leaves only the 1e-12 off
    // conductance.
    for (auto c : {Case{"on", 10.0, 2.0, 1e4}, {"reverse biased", 10.0, -1.0, 1e-12}, {"gate low", 4.0, 2.0, 1e-12}}) {
        Circuit circuit;
        const int g = circuit.add_node("g");
        const int col = circuit.add_node("c");
        circuit.add_igbt("Q1", g, col, -1);
        EXPECT_DOUBLE_EQ(jacobian_at(circuit, Eigen::Vector2d(c.vg, c.vc)).J(col, col), c.expected) << c.name;
    }
}

// The nodes take rows 0 to 2, and the three sources' branch currents take rows 3 to 5 in the order
// added.
TEST(DeviceStamps, TimeVaryingSourcesInDcAndTransient) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    const int p = circuit.add_node("p");
    circuit.add_pwm_voltage_source("P1", a, -1, 1.0, 0.0, 1e4, 0.5);
    circuit.add_sine_voltage_source("S1", b, -1, 10.0, 50.0, 1.0);
    PulseParams pulse;
    pulse.v_initial = 0.5;
    pulse.v_pulse = 3.0;
    pulse.t_width = 1e-3;
    circuit.add_pulse_voltage_source("U1", p, -1, pulse);
    circuit.set_current_time(7e-5);  // PWM low, sine near its offset plus 10·sin(0.022)
    // DC reads each source at its start, whatever the current time.
    const DcSystem dc = dc_system(circuit);
    EXPECT_EQ(dc.b[3], 1.0);  // PWM at time 0
    EXPECT_EQ(dc.b[4], 1.0);  // sine offset only
    EXPECT_EQ(dc.b[5], 0.5);  // pulse initial value
    // The branch rows hold minus each level at 7e-5 s. The 10 kHz PWM is past its 50 µs on-time,
    // and the pulse, 1 ms wide, sits at 3 V.
    const Assembled r = jacobian_at(circuit, Eigen::VectorXd::Zero(6));
    EXPECT_EQ(r.f[3], -0.0);
    EXPECT_DOUBLE_EQ(r.f[4], -(1.0 + 10.0 * std::sin(6.283185307179586 * 50.0 * 7e-5)));
    EXPECT_EQ(r.f[5], -3.0);
}

TEST(DeviceStamps, TransformerStepsDownAndPassesDc) {
    Circuit circuit;
    const int p1 = circuit.add_node("p1");
    const int s1 = circuit.add_node("s1");
    circuit.add_voltage_source("V1", p1, -1, 100.0);
    // The ratio of 10 takes 100 V on p1 down to 10 V on s1, which drives 1 A into the 10 Ω load
    // and draws 0.1 A on the primary.
    circuit.add_transformer("T1", p1, -1, s1, -1, 10.0);
    circuit.add_resistor("RL", s1, -1, 10.0);
    // connections[1] is the transformer, which owns two branch rows, one per winding.
    const int k1 = circuit.connections[1].branch_index;
    const int k2 = circuit.connections[1].branch_index2;
    // The circuit is linear, so one Newton step from zero lands on the solution.
    const Eigen::VectorXd x = newton_step(circuit, Eigen::VectorXd::Zero(circuit.system_size()));
    EXPECT_NEAR(x[s1], 10.0, 1e-12);
    EXPECT_NEAR(x[k2], -1.0, 1e-12);  // 1 A out of s1 into the load
    EXPECT_NEAR(x[k1], 0.1, 1e-12);
    // Lossless: the power drawn from the source is the power in the load.
    EXPECT_NEAR(-x[circuit.connections[0].branch_index] * 100.0, 10.0, 1e-12);
    const DcSystem dc = dc_system(circuit);
    // The DC system is solved by full-pivot LU; since the transformer passes DC, the result
    // matches the transient solution.
    const Eigen::VectorXd x_dc = dc.G.fullPivLu().solve(dc.b);
    EXPECT_NEAR((x_dc - x).norm(), 0.0, 1e-12);
}
