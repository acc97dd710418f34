// DC operating points of assembled circuits through the strategies; every success must
// satisfy the circuit's own equations.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <variant>
#include <vector>

#include "circuit_fixtures.hpp"
#include "dc_test_support.hpp"
#include "tarvex/core/circuit.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::dc_fixtures;
using tarvex::v1::circuit_fixtures::expect_kirchhoff;

namespace {

NewtonSystemFunction circuit_system(Circuit& circuit) {
    return [&circuit](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
        circuit.assemble_jacobian(J, f, x);
    };
}

DCNewton newton_for(const Circuit& circuit) {
    return DCNewton(counted_options(circuit.num_nodes(), circuit.num_branches()));
}

DCAnalysisResult run(Circuit& circuit, DCSolver& dc, DCNewton& newton) {
    return dc.solve(circuit.num_nodes(), circuit.num_branches(), newton, circuit_system(circuit));
}

// The circuit's system without the shunts that tie its floating nodes to ground: a node that
// nothing else reaches then leaves its row empty, a singular system to try the strategies on.
DCAnalysisResult run_unshunted(Circuit& circuit, DCSolver& dc, DCNewton& newton) {
    return dc.solve(circuit.num_nodes(), circuit.num_branches(), newton,
                    [&circuit](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
                        circuit.assemble_jacobian(J, f, x);
                        for (const FloatingNodeGroup& group : circuit.assembly_bindings().floating_nodes) {
                            J.coeffRef(group.row, group.row) -= floating_node_conductance;
                            f[group.row] -= floating_node_conductance * x[group.row];
                        }
                    });
}

// 10 V across two 1 kOhm resistors.
Circuit divider() {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int mid = circuit.add_node("mid");
    circuit.add_voltage_source("V1", in, -1, 10.0);
    circuit.add_resistor("R1", in, mid, 1e3);
    circuit.add_resistor("R2", mid, -1, 1e3);
    return circuit;
}

// Gmin stepping leaves the residual alone, so each of its solves converges at the rate
// g / (g + G) of the shunt against the circuit's conductances: the rectifier's 0.1 S are
// kept well above the first shunt of 0.01 S.
Circuit rectifier() { return circuit_fixtures::rectifier(10.0, 10.0); }

// The rectifier with its 10 V source scaled.
ScaledSystemFunction scaled_source(Circuit& circuit) {
    return [&circuit](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J, double s) {
        std::get<VoltageSource>(circuit.devices[0]).voltage_ = 10.0 * s;
        circuit.assemble_jacobian(J, f, x);
    };
}

// Current through the conducting rectifier: 10 V over 20 Ohm and the diode's 1 mOhm.
constexpr double rectifier_current = 10.0 / (20.0 + 1e-3);

// A MOSFET whose gate node touches nothing else: no device gives that node an equation, so
// without the circuit's own shunt the Jacobian has an empty row until Gmin fills it.
Circuit floating_gate() {
    Circuit circuit;
    const int supply = circuit.add_node("supply");
    const int gate = circuit.add_node("gate");
    const int drain = circuit.add_node("drain");
    circuit.add_voltage_source("VDD", supply, -1, 12.0);
    circuit.add_resistor("RL", supply, drain, 100.0);
    circuit.add_mosfet("M1", gate, drain, -1);
    return circuit;
}

}  // namespace

TEST(DCOnCircuits, AutoSolvesALinearCircuitDirectly) {
    Circuit circuit = divider();
    DCSolver dc;
    DCNewton newton = newton_for(circuit);
    const DCAnalysisResult result = run(circuit, dc, newton);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "Direct solve succeeded");
    EXPECT_EQ(result.strategy_used, DCStrategy::Direct);
    EXPECT_EQ(result.random_restarts, 0);
    expect_kirchhoff(circuit, result.newton_result.solution, 1e-9);
    EXPECT_NEAR(result.newton_result.solution[1], 5.0, 1e-9);
    EXPECT_NEAR(result.newton_result.solution[2], -5e-3, 1e-12);  // the source delivers 5 mA

    // A linear circuit converges in two iterations, each one factorisation and one solve;
    // nothing else ran, and the result holds a copy of the telemetry at the end.
    EXPECT_EQ(result.total_newton_iterations, 2);
    const LinearSolverTelemetry& live = newton.linear_solver().telemetry();
    EXPECT_EQ(result.linear_solver_telemetry.total_solve_calls, 2);
    EXPECT_EQ(result.linear_solver_telemetry.total_factorize_calls, 2);
    EXPECT_EQ(result.linear_solver_telemetry.total_analyze_calls, 1);
    EXPECT_EQ(result.linear_solver_telemetry.total_solve_calls, live.total_solve_calls);
    EXPECT_EQ(result.linear_solver_telemetry.last_solver, LinearSolverKind::SparseLU);
}

TEST(DCOnCircuits, AutoFallsBackToGminWhenTheDirectSolveFails) {
    Circuit circuit = floating_gate();
    DCNewton newton = newton_for(circuit);

    DCConvergenceConfig direct_only;
    direct_only.strategy = DCStrategy::Direct;
    DCSolver direct(direct_only);
    const DCAnalysisResult failed = run_unshunted(circuit, direct, newton);
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.message, "Direct solve failed: Jacobian is singular");

    DCSolver dc;
    const DCAnalysisResult result = run_unshunted(circuit, dc, newton);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.strategy_used, DCStrategy::GminStepping);
    EXPECT_EQ(result.message, "Gmin stepping succeeded");
    const Eigen::VectorXd& x = result.newton_result.solution;
    expect_kirchhoff(circuit, x, 1e-9);
    // The gate sits at 0 V, so the MOSFET is off and only its 1e-12 S leaks through the load.
    EXPECT_EQ(x[1], 0.0);
    EXPECT_NEAR(x[2], 12.0 / (1.0 + 100.0 * 1e-12), 1e-9);
    // The result counts every Gmin solve, more than the final solve alone.
    EXPECT_GT(result.total_newton_iterations, result.newton_result.iterations);
    // Direct and Gmin solves share the Newton solver; its telemetry covers both, the direct
    // solve's failed factorisation included.
    const LinearSolverTelemetry& telemetry = result.linear_solver_telemetry;
    EXPECT_EQ(telemetry.total_solve_calls, newton.linear_solver().telemetry().total_solve_calls);
    EXPECT_EQ(telemetry.total_solve_calls, result.total_newton_iterations);
    EXPECT_GT(telemetry.total_factorize_calls, telemetry.total_solve_calls);
}

TEST(DCOnCircuits, EachStrategySolvesTheRectifier) {
    for (DCStrategy strategy :
         {DCStrategy::Direct, DCStrategy::GminStepping, DCStrategy::SourceStepping, DCStrategy::PseudoTransient}) {
        Circuit circuit = rectifier();
        DCConvergenceConfig config;
        config.strategy = strategy;
        DCSolver dc(config);
        dc.set_scaled_system(scaled_source(circuit));
        DCNewton newton = newton_for(circuit);
        const DCAnalysisResult result = run(circuit, dc, newton);
        ASSERT_TRUE(result.success) << static_cast<int>(strategy) << ": " << result.message;
        EXPECT_EQ(result.strategy_used, strategy);
        EXPECT_EQ(std::get<VoltageSource>(circuit.devices[0]).voltage(), 10.0);
        // Pseudo-transient stops once the residual is below its 1e-6 threshold.
        const double tolerance = strategy == DCStrategy::PseudoTransient ? 1e-6 : 1e-9;
        const Eigen::VectorXd& x = result.newton_result.solution;
        expect_kirchhoff(circuit, x, tolerance);
        EXPECT_NEAR(x[2], 10.0 * rectifier_current, 10.0 * tolerance) << static_cast<int>(strategy);
    }
}

TEST(DCOnCircuits, PseudoTransientReportsItsOwnResult) {
    Circuit circuit = rectifier();
    DCConvergenceConfig config;
    config.strategy = DCStrategy::PseudoTransient;
    config.pseudo_config.enable_logging = true;
    DCSolver dc(config);
    DCNewton newton = newton_for(circuit);
    const DCAnalysisResult result = run(circuit, dc, newton);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "Pseudo-transient succeeded");
    EXPECT_EQ(result.newton_result.status, SolverStatus::Success);
    EXPECT_EQ(result.newton_result.iterations, 0);
    EXPECT_LT(result.newton_result.final_residual, 1e-6);

    // Each converged pseudo step doubles dt from 1e-9; the iterations are those of all steps.
    ASSERT_FALSE(dc.pseudo_log().empty());
    int iterations = 0;
    double dt = 1e-9;
    for (const PseudoTransientStepRecord& record : dc.pseudo_log()) {
        ASSERT_TRUE(record.converged);
        EXPECT_EQ(record.dt, dt);
        dt = std::min(1000.0, 2.0 * dt);
        iterations += record.iterations;
    }
    EXPECT_EQ(result.total_newton_iterations, iterations);
}

TEST(DCOnCircuits, LinearStackReachesEveryNewtonSolver) {
    Circuit circuit = rectifier();
    LinearSolverStackConfig stack;
    stack.order = {LinearSolverKind::KLU};
    for (DCStrategy strategy : {DCStrategy::Direct, DCStrategy::SourceStepping}) {
        DCConvergenceConfig config;
        config.strategy = strategy;
        DCSolver dc(config);
        dc.set_linear_stack(stack);
        dc.set_scaled_system(scaled_source(circuit));
        DCNewton newton = newton_for(circuit);
        const DCAnalysisResult result = run(circuit, dc, newton);
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.linear_solver_telemetry.last_solver, LinearSolverKind::KLU);
        EXPECT_EQ(newton.linear_solver().config().order, stack.order);
    }
}

struct InitialGuessCase {
    const char* name;
    bool use_warm_start;
    bool use_zero_init;
    std::vector<double> warm_start;
    std::vector<double> expected;  // nodes in, mid, then the source's branch
};

TEST(DCOnCircuits, InitialGuess) {
    const std::vector<InitialGuessCase> cases = {
        {"built guess", false, false, {9.0, 9.0, 9.0}, {1.0, 1.0, 0.0}},
        {"zero guess", false, true, {}, {0.0, 0.0, 0.0}},
        {"no warm start", true, false, {}, {1.0, 1.0, 0.0}},
        {"full warm start", true, false, {3.0, 2.0, -1.0}, {3.0, 2.0, -1.0}},
        {"short warm start", true, false, {3.0}, {3.0, 1.0, 0.0}},
        {"long warm start", true, true, {3.0, 2.0, -1.0, 7.0}, {3.0, 2.0, -1.0}},
    };
    for (const auto& c : cases) {
        Circuit circuit = divider();
        DCConvergenceConfig config;
        config.strategy = DCStrategy::Direct;
        config.init_config.default_voltage = 1.0;
        config.init_config.use_warm_start = c.use_warm_start;
        config.init_config.use_zero_init = c.use_zero_init;
        DCSolver dc(config);
        dc.set_warm_start(Eigen::Map<const Eigen::VectorXd>(c.warm_start.data(), c.warm_start.size()));
        auto starts = std::make_shared<StartVectors>();
        const NewtonSystemFunction system = [&](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
            starts->points.push_back(x);
            circuit.assemble_jacobian(J, f, x);
        };
        DCNewton newton = newton_for(circuit);
        ASSERT_TRUE(dc.solve(circuit.num_nodes(), circuit.num_branches(), newton, system).success) << c.name;
        EXPECT_EQ(starts->points.front(), Eigen::Map<const Eigen::VectorXd>(c.expected.data(), 3)) << c.name;
    }
}
