// Newton solves of assembled circuits: the solver layer reaches the circuit only through
// the assembly callbacks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "circuit_fixtures.hpp"
#include "tarvex/core/circuit.hpp"
#include "tarvex/solvers/newton/newton_hardening.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::circuit_fixtures;

namespace {

NewtonOptions options_for(const Circuit& circuit) {
    NewtonOptions options;
    options.num_nodes = circuit.num_nodes();
    options.num_branches = circuit.num_branches();
    return options;
}

template <typename Policy>
NewtonResult solve_dc(Circuit& circuit, const NewtonOptions& options) {
    NewtonRaphsonSolver<Policy> solver(options);
    return solver.solve(
        Eigen::VectorXd::Zero(circuit.system_size()),
        [&](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) { circuit.assemble_jacobian(J, f, x); },
        [&](const Eigen::VectorXd& x, Eigen::VectorXd& f) { circuit.assemble_residual(f, x); });
}

template <typename Policy>
NewtonResult solve_dc(Circuit& circuit) {
    return solve_dc<Policy>(circuit, options_for(circuit));
}

// A MOSFET switch whose gate is driven well above threshold, with a resistive load.
Circuit mosfet_with_load() {
    Circuit circuit;
    const int supply = circuit.add_node("supply");
    const int gate = circuit.add_node("gate");
    const int drain = circuit.add_node("drain");
    circuit.add_voltage_source("VDD", supply, -1, 12.0);
    circuit.add_voltage_source("VG", gate, -1, 10.0);
    circuit.add_resistor("RL", supply, drain, 100.0);
    circuit.add_mosfet("M1", gate, drain, -1);
    return circuit;
}

}  // namespace

template <typename Policy>
class NewtonOnCircuits : public ::testing::Test {};

using Policies = ::testing::Types<SparseLUPolicy, RuntimeLinearSolver>;
TYPED_TEST_SUITE(NewtonOnCircuits, Policies);

TYPED_TEST(NewtonOnCircuits, DiodeRectifierConducts) {
    Circuit circuit = rectifier(10.0, 1e3);
    const NewtonResult result = solve_dc<TypeParam>(circuit);
    ASSERT_TRUE(result.success()) << result.error_message;
    expect_kirchhoff(circuit, result.solution);
    // The conducting diode (1 kS) leaves nearly all of the 10 V across the two resistors.
    const double current = (result.solution[0] - result.solution[1]) / 1e3;
    EXPECT_GT(current, 4.9e-3);
    EXPECT_NEAR(result.solution[2], 1e3 * current, 1e-9);
}

TYPED_TEST(NewtonOnCircuits, DiodeRectifierBlocksReverseVoltage) {
    Circuit circuit = rectifier(-10.0, 1e3);
    const NewtonResult result = solve_dc<TypeParam>(circuit);
    ASSERT_TRUE(result.success()) << result.error_message;
    expect_kirchhoff(circuit, result.solution);
    EXPECT_NEAR(result.solution[2], 0.0, 1e-4);  // only the off-state leakage flows
}

TYPED_TEST(NewtonOnCircuits, MosfetWithResistiveLoad) {
    Circuit circuit = mosfet_with_load();
    const NewtonResult result = solve_dc<TypeParam>(circuit);
    ASSERT_TRUE(result.success()) << result.error_message;
    expect_kirchhoff(circuit, result.solution);
    // Vgs = 10 V puts the default device (vth 2 V, kp 0.1 A/V^2, lambda 0.01 /V) in its
    // linear region; the drain voltage balances the load current against the square law.
    auto mismatch = [](double vds) {
        const double drain_current = 0.1 * (8.0 * vds - 0.5 * vds * vds) * (1.0 + 0.01 * vds);
        return drain_current - (12.0 - vds) / 100.0;
    };
    double lo = 0.0;
    double hi = 8.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (mismatch(mid) > 0.0 ? hi : lo) = mid;
    }
    EXPECT_NEAR(result.solution[2], lo, 1e-9);
}

// One Newton solver through a sequence of solves whose Jacobian keeps its pattern while
// an ideal switch toggles between 1e-12 and 1e6 S: each solve is right (a divider of the
// switch and the load), and the sequence runs one symbolic analysis in all.
TEST(NewtonOnCircuits, SwitchTogglesReuseTheAnalysisAndRefactorSoundly) {
    LinearSolverStackConfig hardened;
    harden_linear_solver_config(hardened, false);
    struct Stack {
        const char* name;
        LinearSolverStackConfig config;
        LinearSolverKind kind;
    };
    for (const Stack& stack : {Stack{"default", LinearSolverStackConfig::defaults(), LinearSolverKind::SparseLU},
                               Stack{"hardened", hardened, LinearSolverKind::KLU}}) {
        Circuit circuit;
        const int in = circuit.add_node("in");
        const int out = circuit.add_node("out");
        circuit.add_voltage_source("V1", in, -1, 10.0);
        circuit.add_switch("S1", in, out, false);
        circuit.add_resistor("R1", out, -1, 1e3);
        NewtonRaphsonSolver<RuntimeLinearSolver> solver(options_for(circuit));
        solver.linear_solver().set_config(stack.config);
        for (int k = 0; k < 6; ++k) {
            const bool closed = k % 2 == 1;
            circuit.set_switch_state("S1", closed);
            const NewtonResult result = solver.solve(
                Eigen::VectorXd::Zero(circuit.system_size()),
                [&](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) { circuit.assemble_jacobian(J, f, x); },
                [&](const Eigen::VectorXd& x, Eigen::VectorXd& f) { circuit.assemble_residual(f, x); });
            ASSERT_TRUE(result.success()) << stack.name << ", solve " << k << ": " << result.error_message;
            const double switch_resistance = closed ? 1e-6 : 1e12;
            const double expected = 10.0 * 1e3 / (1e3 + switch_resistance);
            EXPECT_NEAR(result.solution[out], expected, 1e-12 * std::max(expected, 1e-9)) << stack.name << ", " << k;
        }
        EXPECT_EQ(solver.linear_solver().telemetry().total_analyze_calls, 1) << stack.name;
        EXPECT_EQ(solver.linear_solver().telemetry().last_solver, stack.kind) << stack.name;
    }
}

// A closed switch of 1 MS from a 10 V source into a load, a blocking diode across it. The
// source current crosses the switch, which resolves it only to 1 MS times one unit in the last
// place of 10 V, some nA: above the current's tolerance (1 pA plus its relative part) once the
// load draws nanoamperes. Newton stops as soon as its residual is round-off, after the steps
// of the linear problem, with the divider's voltage and a current right to that resolution.
TYPED_TEST(NewtonOnCircuits, SourceCurrentThroughAClosedSwitchIsResolvedToRoundOff) {
    for (const double load : {1e3, 1e6, 1e9, 1e12}) {
        Circuit circuit;
        const int in = circuit.add_node("in");
        const int out = circuit.add_node("out");
        circuit.add_voltage_source("V1", in, -1, 10.0);
        circuit.add_switch("S1", in, out, true);
        circuit.add_diode("D1", out, in);
        circuit.add_resistor("RL", out, -1, load);
        const NewtonResult result = solve_dc<TypeParam>(circuit);
        ASSERT_TRUE(result.success()) << load << ": " << result.error_message;
        EXPECT_LE(result.iterations, 3) << load;
        const double g = 1e6 + 1e-9;  // the switch and the blocking diode
        const double v_out = 10.0 * g / (g + 1.0 / load);
        const double ulp = std::numeric_limits<double>::epsilon() * 8.0;  // of 10 V
        EXPECT_NEAR(result.solution[out], v_out, 2.0 * ulp) << load;
        // The source's current leaves its positive terminal: minus the load's.
        EXPECT_NEAR(result.solution[circuit.num_nodes()], -v_out / load, 4.0 * 1e6 * ulp) << load;
    }
}

// The safeguards of a switching run limit each step to 10 V and 20 A per unknown and to a
// trust region, lest it overshoot a diode's edge. A step that lands on the solution overshoots
// nothing: it is taken whole, here 1 kV at once, where the limits alone would take a hundred
// iterations. One that crosses an edge, where the residual is far from converged, is limited.
TYPED_TEST(NewtonOnCircuits, SafeguardedNewtonTakesAWholeStepThatSolves) {
    for (const bool diode : {false, true}) {
        Circuit circuit;
        const int source = circuit.add_node("s");
        const int mid = circuit.add_node("m");
        circuit.add_voltage_source("V1", source, -1, 2000.0);
        circuit.add_resistor("R1", source, mid, 1e6);
        circuit.add_resistor("R2", mid, -1, 1e6);
        if (diode) {
            circuit.add_diode("D1", mid, -1);  // 1 kS on
        }
        NewtonOptions options = options_for(circuit);
        harden_newton_options(options, 120);
        const auto solve = [&](int iterations) {
            options.max_iterations = iterations;
            return solve_dc<TypeParam>(circuit, options);
        };
        const double exact = diode ? 2000.0 / (1e6 * (2e-6 + 1e3)) : 1000.0;
        const NewtonResult first = solve(1);
        if (diode) {
            // The whole step leaves the diode off at 1 kV, where it conducts: held to the limits.
            EXPECT_GT(first.solution[mid], 0.0);
            EXPECT_LE(first.solution[mid], 10.0);
        } else {
            EXPECT_NEAR(first.solution[mid], exact, 1e-9);
        }
        const NewtonResult result = solve(120);
        ASSERT_TRUE(result.success()) << diode << ": " << result.error_message;
        EXPECT_LE(result.iterations, 4) << diode;
        EXPECT_NEAR(result.solution[mid], exact, 1e-9 * exact) << diode;
        EXPECT_NEAR(result.solution[source], 2000.0, 1e-9);
    }
}
