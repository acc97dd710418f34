/*
 * Tests of the Circuit's transient Jacobian, residual and DC assembly. Small circuits check each
 * stamp against values worked by hand: the capacitor and inductor companions in every mode of
 * select_mode, the saturable-inductance law and the mutual coupling of inductor pairs. Larger
 * tests pin down the rules for reuse. The sparsity pattern does not move with state, time or
 * switching. A matrix refilled in place, held linear stamps and a residual pass that checks the
 * last Jacobian all agree bit for bit with a freshly assembled twin. The terminals are followed
 * after the circuit grows or is edited.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge_rectifier.hpp"
#include "core/assembly_support.hpp"
#include "tarvex/core/companion.hpp"
#include "tarvex/core/electrical_modifiers.hpp"

using namespace tarvex::v1;
using namespace assembly_support;

// The unknowns are v_a and V1's branch current, in that order.
TEST(Assembly, VoltageSourceWithResistor) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_voltage_source("V1", a, -1, 10.0);
    circuit.add_resistor("R1", a, -1, 1000.0);

    const Assembled at_zero = jacobian_at(circuit, Eigen::VectorXd::Zero(2));
    Eigen::MatrixXd expected(2, 2);
    // Row 0 is KCL at a, with R1's 1 mS and the branch current; row 1 is the source constraint v_a
    // = 10.
    expected << 1e-3, 1.0, 1.0, 0.0;
    EXPECT_EQ(at_zero.J, expected);
    // At x = 0 the constraint row of the residual reads v_a − 10 = −10, and KCL at a is balanced.
    EXPECT_EQ(at_zero.f, Eigen::Vector2d(0.0, -10.0));

    const DcSystem dc = dc_system(circuit);
    EXPECT_EQ(dc.G, expected);
    // The DC system carries the source value on the right-hand side, with the opposite sign to the
    // residual.
    EXPECT_EQ(dc.b, Eigen::Vector2d(0.0, 10.0));

    // The branch current leaves npos through the source: 10 mA flows back into a.
    const Eigen::VectorXd x = newton_step(circuit, Eigen::VectorXd::Zero(2));
    EXPECT_NEAR(x[0], 10.0, 1e-12);
    EXPECT_NEAR(x[1], -0.01, 1e-15);
}

struct CurrentSourceCase {
    const char* name;
    bool into_a;  // the source drives its current from ground into a
    double expected_va;
};

// A 1 mA source through 1 kΩ gives +1 V when it feeds a and −1 V when it draws from a.
TEST(Assembly, CurrentSourceHasOneSenseOnEveryPath) {
    for (auto c : {CurrentSourceCase{"ground to a", true, 1.0}, {"a to ground", false, -1.0}}) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        if (c.into_a) {
            circuit.add_current_source("I1", -1, a, 1e-3);
        } else {
            circuit.add_current_source("I1", a, -1, 1e-3);
        }
        circuit.add_resistor("R1", a, -1, 1000.0);

        // The Newton step, the DC solve and the residual at the answer must all agree, so every
        // assembly path reads the source's direction the same way.
        EXPECT_NEAR(newton_step(circuit, Eigen::VectorXd::Zero(1))[0], c.expected_va, 1e-12) << c.name;
        const DcSystem dc = dc_system(circuit);
        EXPECT_NEAR(dc.G.fullPivLu().solve(dc.b)[0], c.expected_va, 1e-12) << c.name;

        Eigen::VectorXd f;
        circuit.assemble_residual(f, Eigen::VectorXd::Constant(1, c.expected_va));
        EXPECT_NEAR(f[0], 0.0, 1e-15) << c.name;
    }
}

TEST(Assembly, ReactiveDevicesInDc) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    circuit.add_capacitor("C1", a, b, 1e-6, 3.0);
    circuit.add_inductor("L1", a, b, 1e-3, 2.0);
    const DcSystem dc = dc_system(circuit);
    Eigen::MatrixXd expected(3, 3);
    // Capacitor: 1e-12 S across a-b. Inductor: a zero-volt branch carrying its current. Nothing
    // ties a and b to ground: the shunt of their floating group does, at a.
    expected << 1e-12 + floating_node_conductance, -1e-12, 1.0,  //
        -1e-12, 1e-12, -1.0,                                     //
        1.0, -1.0, 0.0;
    EXPECT_EQ(dc.G, expected);
    EXPECT_EQ(dc.b, Eigen::Vector3d::Zero());
}

// One capacitor from a to ground. The previous_* fields are the history set on it, v is the node
// voltage it is assembled at, and expected_g and expected_i are the J(0,0) and f[0] that must come
// out.
struct CompanionCase {
    Mode mode;
    double previous_voltage;
    double previous_current;
    double stage;  // TR-BDF2 stage value or SDIRK slope
    double v;
    double expected_g;
    double expected_i;
};

TEST(Assembly, CapacitorCompanionsReproduceTheExactCurrent) {
    const double c_farad = 1e-6;
    const double h = 1e-6;
    const double gamma_trbdf2 = 0.5857864376269049;
    const double gamma_sdirk = 0.2928932188134524;
    const double h1 = gamma_trbdf2 * h;
    // The coefficients of TR-BDF2's second sub-step, taken over the split h1 and h − h1.
    const Bdf2Coefficients bdf2 = bdf2_variable_step_coefficients(h1, h - h1);
    // Ramp v = 1e6·t: C·dv/dt = 1 A. Quadratic v = (t/h)²: C·dv/dt at h = 2 A.
    const CompanionCase cases[] = {
        {Mode::Trapezoidal, 0.0, 0.0, 0.0, 1.0, 2.0, 2.0},  // from rest: the rule's own example
        {Mode::BackwardEuler, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0},
        {Mode::Trapezoidal, 0.0, 1.0, 0.0, 1.0, 2.0, 1.0},
        {Mode::VariableBdf2, 0.0, 0.0, 1e6 * h1, 1.0, c_farad * bdf2.c_new, 1.0},
        {Mode::VariableBdf2, 0.0, 0.0, gamma_trbdf2 * gamma_trbdf2, 1.0, c_farad * bdf2.c_new, 2.0},
        {Mode::Sdirk, 0.0, 0.0, 1e6, 1.0, c_farad / (h * gamma_sdirk), 1.0},
    };
    // Worked with C = 1 µF and h = 1 µs. Trapezoidal from rest has g = 2C/h = 2 S and i = 2·1 = 2
    // A; with the exact previous current of 1 A it gives 2 − 1 = 1 A. Backward Euler has g = C/h =
    // 1 S. The BDF2 stage is the voltage at h1, either 1e6·h1 on the ramp or γ² on the quadratic.
    // The SDIRK stage is the ramp's slope of 1e6 V/s, with g = C/(γ·h).
    for (const CompanionCase& c : cases) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        circuit.add_capacitor("C1", a, -1, c_farad);
        select_mode(circuit, c.mode, h);
        auto& capacitor = std::get<Capacitor>(circuit.devices[0]);
        capacitor.previous_voltage = c.previous_voltage;
        capacitor.previous_current = c.previous_current;
        // Both stage arrays get the case's value, so the one the selected mode reads holds it.
        circuit.trbdf2_capacitor_stage[0] = c.stage;
        circuit.sdirk_capacitor_stage[0] = c.stage;
        const Assembled r = jacobian_at(circuit, Eigen::VectorXd::Constant(1, c.v));
        // The tolerance is relative to the expected conductance, which differs from mode to mode.
        EXPECT_NEAR(r.J(0, 0), c.expected_g, 1e-12 * c.expected_g) << mode_name(c.mode);
        EXPECT_NEAR(r.f[0], c.expected_i, 1e-9) << mode_name(c.mode);
    }
}

TEST(Assembly, InductorCompanionsSatisfyTheBranchLaw) {
    const double l_henry = 1e-3;
    const double h = 1e-6;
    const double gamma_trbdf2 = 0.5857864376269049;
    const double gamma_sdirk = 0.2928932188134524;
    const double h1 = gamma_trbdf2 * h;
    const Bdf2Coefficients bdf2 = bdf2_variable_step_coefficients(h1, h - h1);
    // Ramp i = 1e3·t: v = L·di/dt = 1 V. Quadratic i = 1e-3·(t/h)²: v = 2 V at h.
    struct InductorCase {
        Mode mode;
        double previous_voltage;
        double stage;
        double i;
        double v;
        double expected_r;
    };
    const InductorCase cases[] = {
        {Mode::Trapezoidal, 1.0, 0.0, 1e-3, 1.0, 2.0 * l_henry / h},
        {Mode::BackwardEuler, 0.0, 0.0, 1e-3, 1.0, l_henry / h},
        {Mode::VariableBdf2, 0.0, 1e3 * h1, 1e-3, 1.0, l_henry * bdf2.c_new},
        {Mode::VariableBdf2, 0.0, 1e-3 * gamma_trbdf2 * gamma_trbdf2, 1e-3, 2.0, l_henry * bdf2.c_new},
        {Mode::Sdirk, 0.0, 1e3, 1e-3, 1.0, l_henry / (h * gamma_sdirk)},
    };
    // Worked with L = 1 mH and h = 1 µs. Backward Euler has R = L/h = 1000 Ω, and 1 V − 1000·1 mA
    // = 0. Trapezoidal has R = 2L/h = 2000 Ω and needs v_prev = 1 V, because 1 V + 1 V = 2000·1
    // mA.
    for (const InductorCase& c : cases) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        circuit.add_inductor("L1", a, -1, l_henry);
        select_mode(circuit, c.mode, h);
        auto& inductor = std::get<Inductor>(circuit.devices[0]);
        inductor.previous_current = 0.0;
        inductor.previous_voltage = c.previous_voltage;
        circuit.trbdf2_inductor_stage[0] = c.stage;
        circuit.sdirk_inductor_stage[0] = c.stage;
        // With unknowns (v_a, i_L), row 1 is the branch law and its derivative in i_L is −R_eq;
        // f[1] = 0 means the companion reproduces the exact voltage.
        const Assembled r = jacobian_at(circuit, Eigen::Vector2d(c.v, c.i));
        EXPECT_NEAR(r.J(1, 1), -c.expected_r, 1e-12 * c.expected_r) << mode_name(c.mode);
        EXPECT_NEAR(r.f[1], 0.0, 1e-9) << mode_name(c.mode);
        // Row 0 is KCL at a, where only the inductor's current leaves.
        EXPECT_EQ(r.f[0], c.i) << mode_name(c.mode);
    }
}

TEST(Assembly, Bdf2Coefficients) {
    const Bdf2Coefficients equal = bdf2_variable_step_coefficients(1.0, 1.0);
    // Equal sub-steps give the constant-step BDF2 coefficients 3/2, −2 and 1/2.
    EXPECT_DOUBLE_EQ(equal.c_new, 1.5);
    EXPECT_DOUBLE_EQ(equal.c_stage, -2.0);
    EXPECT_DOUBLE_EQ(equal.c_prev, 0.5);
    // A vanishing first sub-step is taken as 1e-15 rather than dividing by zero.
    const Bdf2Coefficients degenerate = bdf2_variable_step_coefficients(0.0, 1.0);
    EXPECT_DOUBLE_EQ(degenerate.c_prev, 1e15);
    EXPECT_DOUBLE_EQ(degenerate.c_stage, -1e15);
    EXPECT_DOUBLE_EQ(degenerate.c_new, 2.0);
    // Exact on quadratics for unequal sub-steps: y = t² at 0, 1, 3 has slope 6 at 3.
    const Bdf2Coefficients uneven = bdf2_variable_step_coefficients(1.0, 2.0);
    EXPECT_NEAR(uneven.c_new * 9.0 + uneven.c_stage * 1.0 + uneven.c_prev * 0.0, 6.0, 1e-12);
}

struct SaturationCase {
    const char* name;
    std::unordered_map<std::string, double> params;
    double i;
    double expected;
};

// The cases fit L_sat + (L − L_sat)/(1 + |i/i_sat|^n), with L_sat = 0.2·L and i_sat = 1 A by
// default. At i = 2 with n capped at 8 the divisor is 1 + 2⁸ = 257; at i = 3 with n floored at 1
// it is 1 + 3 = 4.
TEST(Assembly, SaturableInductanceLaw) {
    const double l = 1e-3;
    const SaturationCase cases[] = {
        {"unsaturated", {}, 0.0, 1e-3},
        {"at saturation current", {}, 1.0, 0.2e-3 + 0.8e-3 / 2.0},
        {"negative current", {}, -1.0, 0.2e-3 + 0.8e-3 / 2.0},
        {"exponent capped at 8", {{"saturation_exponent", 20.0}}, 2.0, 0.2e-3 + 0.8e-3 / 257.0},
        {"exponent floored at 1", {{"saturation_exponent", 0.1}}, 3.0, 0.2e-3 + 0.8e-3 / 4.0},
        {"saturated inductance above nominal", {{"saturation_inductance", 5e-3}}, 7.0, 1e-3},
        {"own nominal inductance", {{"inductance", 2e-3}, {"saturation_current", 2.0}}, 2.0, 0.4e-3 + 1.6e-3 / 2.0},
    };
    for (const SaturationCase& c : cases) {
        VirtualComponent component;
        component.type = "saturable_inductor";
        component.numeric_params = c.params;
        // The third argument is the target's own inductance, which is used as L unless the
        // component sets inductance.
        EXPECT_NEAR(saturable_inductance(component, c.i, l), c.expected, 1e-15) << c.name;
    }
}

TEST(Assembly, SaturableInductorBendsItsTarget) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_inductor("L1", a, -1, 1e-3);
    circuit.add_inductor("L2", a, -1, 1e-3);
    add_virtual(circuit, "saturable_inductor", "SAT_A", {}, {{"target_component", "L1"}});
    add_virtual(circuit, "saturable_inductor", "SAT_B", {{"saturation_current", 10.0}},
                {{"target_component", "L1"}});
    // This one has no target metadata, so it applies to the inductor named L2.
    add_virtual(circuit, "saturable_inductor", "L2", {{"saturation_current", 4.0}});
    add_virtual(circuit, "Saturable_inductor", "L1");

    // The first component aimed at L1 wins; a component without a target bends its namesake.
    EXPECT_DOUBLE_EQ(circuit.effective_inductance(circuit.connections[0], 1.0, 1e-3), 6e-4);
    EXPECT_DOUBLE_EQ(circuit.effective_inductance(circuit.connections[1], 4.0, 1e-3), 6e-4);

    circuit.companion_order = 1;
    circuit.set_timestep(1e-6);
    // The state is x = (v_a, i_L1, i_L2) = (0, 1, 0). Under backward Euler R = L(i)/h, so L1 at 1
    // A gives 6e-4/1e-6, and L2 at 0 A keeps its nominal 1e-3/1e-6.
    const Assembled r = jacobian_at(circuit, Eigen::Vector3d(0.0, 1.0, 0.0));
    EXPECT_NEAR(r.J(1, 1), -6e-4 / 1e-6, 1e-9);  // inductance at the iterate
    EXPECT_NEAR(r.J(2, 2), -1e-3 / 1e-6, 1e-9);
}

TEST(Assembly, CoupledInductorsSatisfyTheMutualLaw) {
    // Ramps i1 = 1e3·t and i2 = −2e3·t; v1 = L1·i1' + M·i2', v2 = L2·i2' + M·i1'.
    const double l1 = 1e-3;
    const double l2 = 4e-3;
    const double k = 0.5;
    const double m = k * std::sqrt(l1 * l2);
    const double h = 1e-6;
    const double slope1 = 1e3;
    const double slope2 = -2e3;
    const double v1 = l1 * slope1 + m * slope2;
    // With M = 0.5·√(1e-3·4e-3) = 1 mH, v1 = 1 − 2 = −1 V and v2 = −8 + 1 = −7 V, constant over
    // the ramps.
    const double v2 = l2 * slope2 + m * slope1;
    for (Mode mode : all_modes) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        const int b = circuit.add_node("b");
        circuit.add_inductor("L1", a, -1, l1);
        circuit.add_inductor("L2", b, -1, l2);
        add_virtual(circuit, "coupled_inductor", "K1", {{"k", k}},
                    {{"target_component_1", "L1"}, {"target_component_2", "L2"}});
        select_mode(circuit, mode, h);
        // The BDF2 stage holds the currents at the first sub-step, bdf2_h1 into the ramp; the
        // other modes get zero.
        const double stage_time = mode == Mode::VariableBdf2 ? circuit.bdf2_h1 : 0.0;
        // Only trapezoidal reads the previous voltage, which on a ramp equals the constant
        // voltage.
        std::get<Inductor>(circuit.devices[0]).previous_voltage = mode == Mode::Trapezoidal ? v1 : 0.0;
        std::get<Inductor>(circuit.devices[1]).previous_voltage = mode == Mode::Trapezoidal ? v2 : 0.0;
        circuit.trbdf2_inductor_stage = {slope1 * stage_time, slope2 * stage_time};
        // The SDIRK stage holds the slopes of the two currents.
        circuit.sdirk_inductor_stage = {slope1, slope2};
        Eigen::VectorXd x(4);
        // The state at t = h: the ramp voltages, and the currents slope·h.
        x << v1, v2, slope1 * h, slope2 * h;
        const Assembled r = jacobian_at(circuit, x);
        EXPECT_NEAR(r.f[2], 0.0, 1e-9) << mode_name(mode);
        EXPECT_NEAR(r.f[3], 0.0, 1e-9) << mode_name(mode);
        // In each branch row the mutual entry over the self entry is M divided by that row's own
        // inductance, whatever scale the mode's companion applies.
        EXPECT_NEAR(r.J(2, 3) / r.J(2, 2), m / l1, 1e-12) << mode_name(mode);
        EXPECT_NEAR(r.J(3, 2) / r.J(3, 3), m / l2, 1e-12) << mode_name(mode);
    }
}

struct CouplingCase {
    const char* name;
    std::unordered_map<std::string, double> params;
    std::string second_target;
    double expected_k;  // 0: no coupling stamped
};

TEST(Assembly, CouplingCoefficientAndTargets) {
    // Across the cases, k defaults to 0.98, is clamped to ±0.999 and is replaced by coupling when
    // that is given; a target that is not an inductor, or is unknown, leaves no stamp.
    const CouplingCase cases[] = {
        {"default", {}, "L2", 0.98},
        {"k above one", {{"k", 1.5}}, "L2", 0.999},
        {"k below minus one", {{"k", -3.0}}, "L2", -0.999},
        {"coupling replaces k", {{"coupling", 0.5}, {"k", 0.9}}, "L2", 0.5},
        {"target is a capacitor", {{"k", 0.5}}, "C1", 0.0},
        {"target unknown", {{"k", 0.5}}, "nope", 0.0},
    };
    for (const CouplingCase& c : cases) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        circuit.add_inductor("L1", a, -1, 1e-3);
        circuit.add_inductor("L2", a, -1, 4e-3);
        circuit.add_capacitor("C1", a, -1, 1e-6);
        circuit.companion_order = 1;
        circuit.set_timestep(1e-6);
        const Eigen::Vector3d x(0.5, 0.2, -0.1);
        // The same circuit is assembled before K1 exists, for the stamp-free comparison.
        const Assembled uncoupled = jacobian_at(circuit, x);
        add_virtual(circuit, "coupled_inductor", "K1", c.params,
                    {{"target_component_1", "L1"}, {"target_component_2", c.second_target}});
        const Assembled r = jacobian_at(circuit, x);
        // The backward-Euler mutual resistance is k·√(L1·L2)/h = k·2e-3/1e-6, which is zero when
        // no coupling is expected.
        const double mutual_r = c.expected_k * 2e-3 / 1e-6;
        EXPECT_NEAR(r.J(1, 2), -mutual_r, 1e-9) << c.name;
        EXPECT_NEAR(r.J(2, 1), -mutual_r, 1e-9) << c.name;
        // The coupling adds −M/h·i_L2 to L1's branch row, with i_L2 = x[2].
        EXPECT_NEAR(r.f[1] - uncoupled.f[1], -mutual_r * x[2], 1e-9) << c.name;
        if (c.expected_k == 0.0) {
            EXPECT_EQ(r.f, uncoupled.f) << c.name;
            EXPECT_EQ(r.J, uncoupled.J) << c.name;
        }
    }
    VirtualComponent component;
    component.numeric_params = {{"k", 1.5}};
    // coupling_coefficient applies the clamp itself, even on a component with no targets set.
    EXPECT_DOUBLE_EQ(coupling_coefficient(component), 0.999);
}

TEST(Assembly, CouplingIsNotPartOfDc) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_inductor("L1", a, -1, 1e-3);
    circuit.add_inductor("L2", a, -1, 4e-3);
    const DcSystem before = dc_system(circuit);
    add_virtual(circuit, "coupled_inductor", "K1", {{"k", 0.5}},
                {{"target_component_1", "L1"}, {"target_component_2", "L2"}});
    // Adding the coupling leaves both the DC matrix and its right-hand side untouched.
    const DcSystem after = dc_system(circuit);
    EXPECT_EQ(before.G, after.G);
    EXPECT_EQ(before.b, after.b);
}

// Two assemblies of one circuit at one state, sparse and DC, must match exactly.
TEST(Assembly, RepeatedAssemblyIsIdentical) {
    Circuit circuit;
    build_every_device(circuit);
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(circuit.system_size(), -3.0, 7.0);
    Circuit::SparseMatrix J;
    Eigen::VectorXd f;
    circuit.assemble_jacobian(J, f, x);
    const Eigen::MatrixXd first_J = dense(J);
    const Eigen::VectorXd first_f = f;
    circuit.assemble_jacobian(J, f, x);
    EXPECT_EQ(dense(J), first_J);
    EXPECT_EQ(f, first_f);

    const DcSystem dc1 = dc_system(circuit);
    const DcSystem dc2 = dc_system(circuit);
    EXPECT_EQ(dc1.G, dc2.G);
    EXPECT_EQ(dc1.b, dc2.b);
}

// A Jacobian refilled in its kept structure after what the devices read has changed (the
// step length, a switch) is the one a fresh circuit assembles, bit for bit, also where a
// capacitor island's rows are cut sets.
TEST(Assembly, RefilledJacobianEqualsAFreshOneAfterAChange) {
    struct Builder {
        const char* name;
        std::function<void(Circuit&)> build;
    };
    const std::vector<Builder> builders = {
        {"every device", build_every_device},
        {"capacitor island",
         [](Circuit& c) {
             const int in = c.add_node("in");
             const int a = c.add_node("a");
             const int b = c.add_node("b");
             c.add_voltage_source("V1", in, -1, 5.0);
             c.add_resistor("R1", in, a, 100.0);
             c.add_resistor("R2", a, -1, 300.0);
             c.add_capacitor("C1", a, b, 1e-6, 1.0);
             c.add_capacitor("C2", b, -1, 2e-6, 0.5);
             // Both builders have a switch S1 for the changes to open. In the island, node b is
             // reached only through C1 and C2.
             c.add_switch("S1", in, a, true);
         }},
    };
    struct Change {
        const char* name;
        std::function<void(Circuit&)> apply;
    };
    const std::vector<Change> changes = {
        {"step length", [](Circuit& c) { c.set_timestep(3.7e-7); }},
        {"switch opened", [](Circuit& c) { c.set_switch_state("S1", false); }},
        {"both", [](Circuit& c) {
             c.set_timestep(2.5e-8);
             c.set_switch_state("S1", false);
         }},
    };
    for (const Builder& builder : builders) {
        for (const Change& change : changes) {
            Circuit kept;
            builder.build(kept);
            const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(kept.system_size(), -3.0, 7.0);
            Circuit::SparseMatrix J;
            Eigen::VectorXd f;
            // Two assemblies before the change, so the second one already refills a kept
            // structure.
            kept.assemble_jacobian(J, f, x);
            kept.assemble_jacobian(J, f, x);
            // The change lands between assemblies of the kept circuit, but before any assembly of
            // the fresh one.
            change.apply(kept);
            kept.assemble_jacobian(J, f, x);
            kept.assemble_jacobian(J, f, x);

            Circuit fresh;
            builder.build(fresh);
            change.apply(fresh);
            Circuit::SparseMatrix fresh_J;
            Eigen::VectorXd fresh_f;
            fresh.assemble_jacobian(fresh_J, fresh_f, x);
            EXPECT_EQ(dense(J), dense(fresh_J)) << builder.name << ", " << change.name;
            EXPECT_EQ(f, fresh_f) << builder.name << ", " << change.name;
        }
    }
}

namespace {

// The compressed storage of a sparse matrix, its outer offsets and inner indices, compared whole.
struct Structure {
    std::vector<int> outer;
    std::vector<int> inner;
    bool operator==(const Structure&) const = default;
};

// outerSize() + 1 offsets are copied, the last one marking the end of the nonzeros.
Structure structure_of(const Circuit::SparseMatrix& J) {
    return {std::vector<int>(J.outerIndexPtr(), J.outerIndexPtr() + J.outerSize() + 1),
            std::vector<int>(J.innerIndexPtr(), J.innerIndexPtr() + J.nonZeros())};
}

// A fresh matrix each time, so the structure comes from the triplets alone.
Structure fresh_structure(Circuit& circuit, const Eigen::VectorXd& x) {
    Circuit::SparseMatrix J;
    Eigen::VectorXd f;
    circuit.assemble_jacobian(J, f, x);
    return structure_of(J);
}

}  // namespace

TEST(Assembly, PatternDoesNotDependOnStateTimeOrSwitching) {
    Circuit circuit;
    build_every_device(circuit);
    const int n = circuit.system_size();
    // The reference pattern at the zero state, with the circuit's initial time and switch states.
    const Structure reference = fresh_structure(circuit, Eigen::VectorXd::Zero(n));

    EXPECT_EQ(fresh_structure(circuit, Eigen::VectorXd::LinSpaced(n, -20.0, 20.0)), reference) << "state";
    EXPECT_EQ(fresh_structure(circuit, Eigen::VectorXd::LinSpaced(n, 20.0, -20.0)), reference) << "state";
    circuit.set_current_time(3.3e-5);
    EXPECT_EQ(fresh_structure(circuit, Eigen::VectorXd::Zero(n)), reference) << "time";
    circuit.set_switch_state("S1", false);
    circuit.set_switch_state("W1", true);
    circuit.set_switch_state("Q1", false);
    // In build_every_device S1 starts closed and M2 is forced on, so these calls change the
    // switching states.
    circuit.set_switch_state("M2", false);
    EXPECT_EQ(fresh_structure(circuit, Eigen::VectorXd::Constant(n, 1.0)), reference) << "switching";
    // The companion modes change values, not positions.
    for (Mode mode : all_modes) {
        select_mode(circuit, mode, 1e-7);
        EXPECT_EQ(fresh_structure(circuit, Eigen::VectorXd::Constant(n, 2.0)), reference) << mode_name(mode);
    }
    // Coupling that falls to zero keeps its positions too.
    circuit.virtual_component_list[0].numeric_params["k"] = 0.0;
    EXPECT_EQ(fresh_structure(circuit, Eigen::VectorXd::Zero(n)), reference) << "zero coupling";
}

TEST(Assembly, ReusedMatrixMatchesFreshAssembly) {
    Circuit circuit;
    build_every_device(circuit);
    const int n = circuit.system_size();
    Circuit::SparseMatrix J;
    Eigen::VectorXd f;
    circuit.assemble_jacobian(J, f, Eigen::VectorXd::Zero(n));
    // Recorded to show that later refills write into the same value storage.
    const double* values = J.valuePtr();

    auto check = [&](const Eigen::VectorXd& x, const char* what) {
        circuit.assemble_jacobian(J, f, x);
        const Assembled fresh = jacobian_at(circuit, x);
        EXPECT_EQ(dense(J), fresh.J) << what;
        EXPECT_EQ(f, fresh.f) << what;
    };
    check(Eigen::VectorXd::LinSpaced(n, -5.0, 9.0), "new state");
    circuit.set_switch_state("W1", true);
    circuit.set_current_time(1e-5);
    check(Eigen::VectorXd::LinSpaced(n, 9.0, -5.0), "override and time");
    // Values went straight into the existing storage.
    EXPECT_EQ(J.valuePtr(), values);

    // R1's terminals swapped in place: the same structure, its entries emitted in another order.
    const std::size_t r1 = circuit.device_index_by_name.at("R1");
    std::swap(circuit.connections[r1].nodes[0], circuit.connections[r1].nodes[1]);
    // refresh_topology makes the assembly read the edited connection record.
    circuit.refresh_topology();
    check(Eigen::VectorXd::LinSpaced(n, -3.0, 4.0), "same structure, other order");

    J.coeffRef(n - 1, 0) += 1.0;  // the caller changed the structure
    check(Eigen::VectorXd::Constant(n, 0.5), "caller-modified matrix");

    // The resistor adds no unknown, so checks at size n still fit the grown circuit.
    circuit.add_resistor("R_extra", 0, 1, 3.0);  // the circuit changed
    check(Eigen::VectorXd::Constant(n, 0.25), "new device");

    Circuit::SparseMatrix other;
    // Assembling into another matrix in between; J must still come back right afterwards.
    circuit.assemble_jacobian(other, f, Eigen::VectorXd::Constant(n, 0.25));
    check(Eigen::VectorXd::Constant(n, -0.25), "alternating matrices");
}

// An assembly that throws part way leaves no Jacobian that a later residual pass could
// prove unchanged.
TEST(Assembly, ThrowingAssemblyLeavesNothingToCompareWith) {
    Circuit circuit;
    build_every_device(circuit);
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(circuit.system_size(), -1.0, 2.0);
    Circuit::SparseMatrix J;
    Eigen::VectorXd f;
    circuit.assemble_jacobian(J, f, x);
    // Two assemblies, so the last Jacobian is one the residual pass can confirm.
    circuit.assemble_jacobian(J, f, x);
    EXPECT_TRUE(circuit.assemble_residual_checking_jacobian(f, x));
    // A duty callback that throws makes the next assembly throw part way through.
    circuit.set_pwm_duty_callback("P1", [](double) -> double { throw std::runtime_error("duty"); });
    EXPECT_THROW(circuit.assemble_jacobian(J, f, x), std::runtime_error);
    circuit.clear_pwm_duty_callback("P1");
    // After the throw the residual pass reports a change, although the state is the same.
    EXPECT_FALSE(circuit.assemble_residual_checking_jacobian(f, x));
    circuit.assemble_jacobian(J, f, x);
    // A complete assembly after the callback is cleared gives the fresh Jacobian again.
    EXPECT_EQ(dense(J), jacobian_at(circuit, x).J);
}

// The assembly reads every device's terminals from an array kept beside the connection
// records: it follows a circuit that grows after an assembly (a new node moves every branch
// up by one) and connection records edited in place once the topology is refreshed.
TEST(Assembly, FollowsTheTopologyAfterGrowthAndEdits) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_voltage_source("V1", a, -1, 2.0);
    // Node b comes after V1's branch, yet the unknowns end up as (a, b, V1, L1).
    const int b = circuit.add_node("b");
    circuit.add_inductor("L1", a, b, 1e-3);
    circuit.add_resistor("R1", b, -1, 4.0);
    auto dc_solution = [&] {
        const DcSystem dc = dc_system(circuit);
        return Eigen::VectorXd(dc.G.fullPivLu().solve(dc.b));
    };
    auto branch_current = [&](const Eigen::VectorXd& x, std::size_t device) {
        return x[circuit.connections[device].branch_index];
    };
    // At DC the inductor is a short: 2 V across 4 ohm.
    Eigen::VectorXd x = dc_solution();
    // 2 V over 4 Ω drives 0.5 A through L1, and V1's branch reads −0.5 A.
    EXPECT_NEAR(branch_current(x, 1), 0.5, 1e-12);
    EXPECT_NEAR(branch_current(x, 0), -0.5, 1e-12);

    // A node alone moves the branches: the solution, renumbered, still solves the system.
    const int c = circuit.add_node("c");
    Eigen::VectorXd renumbered = Eigen::VectorXd::Zero(5);
    // Node c takes index 2, pushing the V1 and L1 branch currents to 3 and 4.
    renumbered << x[a], x[b], 0.0, x[2], x[3];
    circuit.set_timestep(1e-6);
    // History is taken from the renumbered point at a 1 µs step. A residual near zero shows that
    // the transient stamps read the moved branch indices.
    circuit.update_history(renumbered, true);
    EXPECT_LT(jacobian_at(circuit, renumbered).f.cwiseAbs().maxCoeff(), 1e-12);

    circuit.add_inductor("L2", b, c, 1e-3);
    circuit.add_resistor("R2", c, -1, 4.0);
    x = dc_solution();
    // The unknowns are nodes a, b and c and the branches of V1, L1 and L2.
    ASSERT_EQ(x.size(), 6);
    EXPECT_NEAR(x[a], 2.0, 1e-12);
    EXPECT_NEAR(x[c], 2.0, 1e-12);
    EXPECT_NEAR(branch_current(x, 1), 1.0, 1e-12);  // R1 and R2 in parallel
    // The devices are numbered V1, L1, R1, L2, R2, and L2 carries R2's 0.5 A.
    EXPECT_NEAR(branch_current(x, 3), 0.5, 1e-12);
    EXPECT_NEAR(branch_current(x, 0), -1.0, 1e-12);

    // L1 turned round: its current now flows from b to a.
    circuit.connections[1].nodes = {b, a};
    circuit.refresh_topology();
    x = dc_solution();
    // The same 1 A flows, but L1's branch now reads −1 A; V1's branch is unchanged.
    EXPECT_NEAR(branch_current(x, 1), -1.0, 1e-12);
    EXPECT_NEAR(branch_current(x, 0), -1.0, 1e-12);

    // The history update and the transient stamps read the same terminals: from its own
    // history the DC point is at rest.
    circuit.update_history(x, true);
    // The history takes L1's current with the reversed terminals.
    EXPECT_DOUBLE_EQ(std::get<Inductor>(circuit.devices[1]).previous_current, -1.0);
    EXPECT_LT(jacobian_at(circuit, x).f.cwiseAbs().maxCoeff(), 1e-9);
}

// A residual pass tells whether the Jacobian at its point is, entry for entry, the one the
// last Jacobian assembly built; the residual it writes is assemble_residual's.
TEST(Assembly, ResidualPassChecksTheLastJacobian) {
    Circuit circuit;
    build_every_device(circuit);
    const int n = circuit.system_size();
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(n, -3.0, 7.0);
    Circuit::SparseMatrix J;
    Eigen::VectorXd f;
    Eigen::VectorXd checked;
    Eigen::VectorXd plain;
    circuit.assemble_jacobian(J, f, x);
    // The count of Jacobian assemblies so far, which residual passes must leave unchanged.
    const std::uint64_t assemblies = circuit.jacobian_assemblies();

    // Each check also requires the checking pass to write exactly what assemble_residual writes.
    const auto unchanged = [&](const Eigen::VectorXd& at) {
        const bool same = circuit.assemble_residual_checking_jacobian(checked, at);
        circuit.assemble_residual(plain, at);
        EXPECT_EQ(checked, plain);
        return same;
    };
    EXPECT_TRUE(unchanged(x));
    circuit.set_current_time(2e-6);  // sources move the residual only
    EXPECT_TRUE(unchanged(x));
    // The diodes and transistors of this circuit bend with the state.
    EXPECT_FALSE(unchanged(Eigen::VectorXd::LinSpaced(n, 7.0, -3.0)));
    EXPECT_EQ(circuit.jacobian_assemblies(), assemblies);

    // Doubling the step changes every companion conductance.
    circuit.set_timestep(2.0 * circuit.timestep());
    EXPECT_FALSE(unchanged(x)) << "new step";
    circuit.assemble_jacobian(J, f, x);
    EXPECT_EQ(circuit.jacobian_assemblies(), assemblies + 1);
    EXPECT_TRUE(unchanged(x)) << "against the new Jacobian";
    circuit.set_switch_state("S1", false);
    EXPECT_FALSE(unchanged(x)) << "switch opened";
}

// The floating bridge with its reservoir charged to 19.8 V: at a 2 ns step its companion
// conductance times the voltage is some 5e6 A, so a residual formed as J x + f(0) instead of
// as each device's own current loses the rails' balance by about 1e-9 A, more than the off
// diodes' leakage can hold.
void build_floating_bridge(Circuit& circuit) {
    tarvex::testing::add_floating_bridge_rectifier(circuit);
    // Only the capacitor's previous voltage is set; every other history keeps its default.
    std::get<Capacitor>(circuit.devices[circuit.device_index_by_name.at("C1")]).previous_voltage = 19.8;
}

// While a step's linear stamps are held, every assembly is a full one's bit for bit (J, f
// and the triplets a residual pass checks against), in every companion mode, at iterates
// that turn the diodes and transistors every way; released, the next step's values reach
// the assembly again.
TEST(Assembly, HeldLinearStampsGiveTheFullAssemblyBitForBit) {
    struct Case {
        const char* name;
        void (*build)(Circuit&);
        double h;
        std::vector<double> at;  // iterates, as (first, last) of a linear spread
    };
    const Case cases[] = {
        {"every device", build_every_device, 1e-6, {-3.0, 7.0, 7.0, -3.0, 0.25, 0.25, -3.0, 7.0}},
        {"floating bridge", build_floating_bridge, 2e-9, {19.8, -1e-5, 19.81, 1e-7, 19.8, -2e-5, 19.81, 1e-7}},
    };
    for (const Case& c : cases) {
        for (const Mode mode : all_modes) {
            Circuit held;
            Circuit full;
            // Both circuits get identical builds, modes and times, so any difference comes from
            // holding.
            for (Circuit* circuit : {&held, &full}) {
                c.build(*circuit);
                select_mode(*circuit, mode, c.h);
                circuit->set_current_time(5.4e-3);
            }
            const std::string label = std::string(c.name) + ", " + mode_name(mode);
            const int n = held.system_size();
            Circuit::SparseMatrix J;
            Eigen::VectorXd f;
            Eigen::VectorXd residual;
            held.assemble_jacobian(J, f, Eigen::VectorXd::Zero(n));  // the positions become known
            // From here until release the held circuit keeps its linear stamps.
            held.hold_linear_stamps();
            for (std::size_t i = 0; i + 1 < c.at.size(); i += 2) {
                const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(n, c.at[i], c.at[i + 1]);
                held.assemble_jacobian(J, f, x);
                const Assembled expected = jacobian_at(full, x);
                EXPECT_EQ(dense(J), expected.J) << label << ", iterate " << i / 2;
                EXPECT_EQ(f, expected.f) << label << ", iterate " << i / 2;
                held.assemble_residual(residual, x);
                // The held circuit's plain residual matches the full assembly as well.
                EXPECT_EQ(residual, expected.f) << label << ", iterate " << i / 2;
                // The residual pass compares against the held assembly's triplets, and they must
                // count as unchanged.
                EXPECT_TRUE(held.assemble_residual_checking_jacobian(residual, x)) << label << ", iterate " << i / 2;
            }
            held.release_linear_stamps();

            // Both circuits advance the same way: history from the first iterate, half the step
            // and a later time.
            for (Circuit* circuit : {&held, &full}) {
                circuit->update_history(Eigen::VectorXd::LinSpaced(n, c.at[0], c.at[1]), false);
                circuit->set_timestep(0.5 * c.h);
                circuit->set_current_time(5.5e-3);
            }
            const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(n, c.at[2], c.at[3]);
            // After release the held circuit must take up the new step's values.
            held.assemble_jacobian(J, f, x);
            const Assembled expected = jacobian_at(full, x);
            EXPECT_EQ(dense(J), expected.J) << label << ", next step";
            EXPECT_EQ(f, expected.f) << label << ", next step";
        }
    }
}

// Every device whose Jacobian does not move with the state, coupled inductors included.
void build_affine_devices(Circuit& circuit) {
    const int in = circuit.add_node("in");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    const int p1 = circuit.add_node("p1");
    const int s1 = circuit.add_node("s1");
    const int g = circuit.add_node("g");
    circuit.add_voltage_source("V1", in, -1, 12.0);
    circuit.add_resistor("R1", in, sw, 1.0);
    circuit.add_capacitor("C1", out, -1, 1e-6, 0.5);
    circuit.add_inductor("L1", sw, out, 1e-3, 0.1);
    circuit.add_inductor("L2", p1, -1, 2e-3);
    circuit.add_current_source("I1", -1, out, 1e-3);
    circuit.add_switch("S1", sw, out, true);
    // P1 reaches the circuit only through RG; no diode or transistor is present.
    circuit.add_pwm_voltage_source("P1", g, -1, 10.0, 0.0, 1e4, 0.3);
    circuit.add_resistor("RG", g, out, 50.0);
    circuit.add_transformer("T1", p1, -1, s1, -1, 2.0);
    circuit.add_resistor("RL", s1, -1, 10.0);
    add_virtual(circuit, "coupled_inductor", "K1", {{"k", 0.6}},
                {{"target_component_1", "L1"}, {"target_component_2", "L2"}});
}

// Returns the device of type Device stored under name; std::get throws if that slot holds another
// kind of device.
template <typename Device>
Device& named(Circuit& circuit, const char* name) {
    return std::get<Device>(circuit.devices[circuit.device_index_by_name.at(name)]);
}

// The residual pass of such a circuit gives assemble_residual's f and tells whether J is
// still the one last assembled: the conductance list it compares instead of their entries
// counts as much as the devices' entries.
TEST(Assembly, ResidualPassOfAnAffineCircuitChecksTheLastJacobian) {
    Circuit circuit;
    build_affine_devices(circuit);
    const int n = circuit.system_size();
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(n, -3.0, 7.0);
    circuit.set_timestep(1e-6);
    circuit.set_current_time(3e-5);
    // Histories are set from x before the first comparison.
    circuit.update_history(x, true);
    Circuit::SparseMatrix J;
    Eigen::VectorXd f;
    Eigen::VectorXd checked;
    Eigen::VectorXd plain;
    const auto unchanged = [&] {
        const bool same = circuit.assemble_residual_checking_jacobian(checked, x);
        circuit.assemble_residual(plain, x);
        EXPECT_EQ(checked, plain);
        return same;
    };
    circuit.assemble_jacobian(J, f, x);
    EXPECT_TRUE(unchanged());
    circuit.set_current_time(7e-5);  // sources and histories move the residual only
    circuit.update_history(x * 0.5, false);
    EXPECT_TRUE(unchanged());

    struct Edit {
        const char* name;
        std::function<void()> apply;
    };
    // Values only the residual reads: the held Jacobian stands, and the residual follows them.
    const Edit residual_edits[] = {
        {"source voltage edited in place", [&] { named<VoltageSource>(circuit, "V1").voltage_ = 5.0; }},
        {"source current edited in place", [&] { named<CurrentSource>(circuit, "I1").current_ = 2e-3; }},
        {"capacitor history edited in place", [&] { named<Capacitor>(circuit, "C1").previous_voltage = 1.5; }},
        {"inductor history edited in place", [&] { named<Inductor>(circuit, "L1").previous_current = -0.2; }},
    };
    // These edits accumulate, and each one must leave the last Jacobian standing.
    for (const Edit& edit : residual_edits) {
        edit.apply();
        EXPECT_TRUE(unchanged()) << edit.name;
    }
    // Each edit changes a value the Jacobian reads, so the pass must report it. A fresh assembly
    // then makes the pass succeed again before the next edit, and the edits accumulate.
    const Edit edits[] = {
        {"inductance edited in place", [&] { named<Inductor>(circuit, "L1").inductance_ *= 3.0; }},
        {"turns ratio edited in place", [&] { named<Transformer>(circuit, "T1").turns_ratio = 3.0; }},
        {"switch conductance edited in place", [&] { named<IdealSwitch>(circuit, "S1").g_on *= 0.5; }},
        {"conductance edited in place", [&] { circuit.conductances[1].g *= 2.0; }},
        {"conductance moved in place",
         [&] { std::swap(circuit.conductances[0].node_a, circuit.conductances[0].node_b); }},
        {"capacitance edited in place",
         [&] { std::get<Capacitor>(circuit.devices[circuit.device_index_by_name.at("C1")]).capacitance_ *= 3.0; }},
        {"new step", [&] { circuit.set_timestep(2.0 * circuit.timestep()); }},
        {"backward Euler", [&] { circuit.companion_order = 3 - circuit.companion_order; }},
        {"switch opened", [&] { circuit.set_switch_state("S1", false); }},
    };
    for (const Edit& edit : edits) {
        edit.apply();
        EXPECT_FALSE(unchanged()) << edit.name;
        circuit.assemble_jacobian(J, f, x);
        EXPECT_TRUE(unchanged()) << "against the new Jacobian after " << edit.name;
    }

    // A throwing assembly leaves the pass with nothing to confirm, even in an affine circuit.
    circuit.set_pwm_duty_callback("P1", [](double) -> double { throw std::runtime_error("duty"); });
    EXPECT_THROW(circuit.assemble_jacobian(J, f, x), std::runtime_error);
    circuit.clear_pwm_duty_callback("P1");
    EXPECT_FALSE(circuit.assemble_residual_checking_jacobian(checked, x)) << "after a throwing assembly";
}

TEST(Assembly, ShortStateVectorsAreRejected) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_voltage_source("V1", a, -1, 1.0);
    circuit.add_capacitor("C1", a, -1, 1e-6);
    const Eigen::VectorXd short_x = Eigen::VectorXd::Zero(1);
    Circuit::SparseMatrix J;
    Eigen::VectorXd f = Eigen::VectorXd::Zero(2);
    std::vector<Circuit::Triplet> triplets;
    const std::vector<double> none;
    // The circuit has two unknowns, v_a and V1's branch, so every call must reject the one-entry
    // vector with this message.
    const std::string expected = "State vector has 1 entries but the circuit has 2 unknowns";
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"assemble_jacobian", [&] { circuit.assemble_jacobian(J, f, short_x); }},
        {"assemble_residual", [&] { circuit.assemble_residual(f, short_x); }},
        {"assemble_residual_hb", [&] { circuit.assemble_residual_hb(f, short_x, 0.0, none, none); }},
        {"assemble_coupling_jacobian", [&] { circuit.assemble_coupling_jacobian(triplets, f, short_x); }},
        {"assemble_coupling_residual", [&] { circuit.assemble_coupling_residual(f, short_x); }},
        {"update_history", [&] { circuit.update_history(short_x, false); }},
        {"capture_trbdf2_stage1", [&] { circuit.capture_trbdf2_stage1(short_x); }},
        {"capture_sdirk_stage1", [&] { circuit.capture_sdirk_stage1(short_x, 1e-6, 0.3); }},
    };
    // Each call runs twice: once for the exception type, and once through thrown_message for its
    // text.
    for (const auto& [name, call] : calls) {
        EXPECT_THROW(call(), std::invalid_argument) << name;
        EXPECT_EQ(thrown_message(call), expected) << name;
    }
    // Nothing was advanced by the rejected history update.
    EXPECT_EQ(std::get<Capacitor>(circuit.devices[1]).previous_current, 0.0);
    // A longer vector is fine: only the first system_size() entries are read.
    circuit.assemble_residual(f, Eigen::VectorXd::Constant(5, 1.0));
    // The residual is sized to the circuit's two unknowns, not to the five-entry input.
    EXPECT_EQ(f.size(), 2);
}
