/*
 * Checks the equation assembler service on small circuits built through a ServiceBench. The tests
 * cover how a regularisation conductance is added to the node rows of the Jacobian and residual,
 * and when assemble_system and assemble_residual pass time and step on to the circuit. They also
 * check that a rejected step leaves the cached values alone and that the call counters and timers
 * reset. Each test builds its own bench and circuit, then calls build() once to get the assembler
 * it drives.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "simulation/services/service_fixture.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;
using services_testing::ServiceBench;
using SparseMatrix = EquationAssemblerService::SparseMatrix;

namespace {

// Node a sits between a voltage source and an inductor, both branch devices, so its row and
// column meet only branch entries: no diagonal entry is stored for it.
void source_inductor_load(Circuit& circuit) {
    // The state has four entries: the test treats rows 0 and 1, nodes a and b, as node rows and
    // the remaining two as branch rows.
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    circuit.add_voltage_source("V1", a, -1, 1.0);
    circuit.add_inductor("L1", a, b, 1e-3);
    circuit.add_resistor("R1", b, -1, 10.0);
}

// Three unknowns: nodes a and b and one branch row for V1; C1 on node b is what puts the step into
// entry (1, 1).
void rc(Circuit& circuit) {
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    circuit.add_voltage_source("V1", a, -1, 1.0);
    circuit.add_resistor("R1", a, b, 1e3);
    circuit.add_capacitor("C1", b, -1, 1e-6);
}

// Walks the stored entries of column col and reports whether row is among them, so an entry stored
// with value zero still counts; this tells a pattern change apart from a value change.
bool stored(const SparseMatrix& J, int row, int col) {
    for (SparseMatrix::InnerIterator it(J, col); it; ++it) {
        if (it.row() == row) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(EquationAssembler, RegularisationShuntsOnlyNodeRows) {
    ServiceBench bench;
    source_inductor_load(bench.circuit);
    EquationAssemblerService& assembler = *bench.build().equation_assembler;
    const Eigen::VectorXd x = (Eigen::VectorXd(4) << 0.3, -0.2, 0.01, 0.02).finished();

    SparseMatrix plain_J;
    Eigen::VectorXd plain_f;
    assembler.assemble_system(x, plain_J, plain_f, 0.0, 1e-6);
    // Without this precondition the shunt would only change a stored value, and the later checks
    // on a new (0, 0) entry and a compressed result would prove nothing.
    ASSERT_FALSE(stored(plain_J, 0, 0)) << "the circuit must leave node a without a diagonal";

    // A zero or negative conductance is stored as 0 and leaves J and f bit for bit as without
    // regularisation.
    for (const double g : {0.0, -1.0}) {
        assembler.set_regularization(g);
        EXPECT_EQ(assembler.regularization(), 0.0) << g;
        SparseMatrix J;
        Eigen::VectorXd f;
        assembler.assemble_system(x, J, f, 0.0, 1e-6);
        EXPECT_EQ(Eigen::MatrixXd(J), Eigen::MatrixXd(plain_J)) << g;
        EXPECT_EQ(f, plain_f) << g;
    }

    const double g = 1e-3;
    assembler.set_regularization(g);
    SparseMatrix J;
    Eigen::VectorXd f;
    assembler.assemble_system(x, J, f, 0.0, 1e-6);
    Eigen::MatrixXd expected_J = Eigen::MatrixXd(plain_J);
    Eigen::VectorXd expected_f = plain_f;
    // Only rows 0 and 1 gain g on the diagonal and g x[i] in f: row 0 gains 1e-3 * 0.3 = 3e-4 and
    // row 1 gains 1e-3 * -0.2 = -2e-4, while the branch rows stay as they were.
    for (int i = 0; i < 2; ++i) {
        expected_J(i, i) += g;
        expected_f[i] += g * x[i];
    }
    EXPECT_TRUE(stored(J, 0, 0));
    EXPECT_TRUE(J.isCompressed());
    EXPECT_EQ(Eigen::MatrixXd(J), expected_J);
    EXPECT_EQ(f, expected_f);

    Eigen::VectorXd residual;
    // assemble_residual must add the same shunt term, so its result equals the f of the system
    // assembly.
    assembler.assemble_residual(x, residual, 0.0, 1e-6);
    EXPECT_EQ(residual, expected_f);

    // The next assembly into the grown matrix starts from the circuit's pattern again.
    assembler.assemble_system(x, J, f, 0.0, 1e-6);
    EXPECT_EQ(Eigen::MatrixXd(J), expected_J);
}

TEST(EquationAssembler, TimeAndStepReachTheCircuitOnlyWhenTheyMove) {
    ServiceBench bench;
    rc(bench.circuit);
    EquationAssemblerService& assembler = *bench.build().equation_assembler;
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(3);
    SparseMatrix J;
    Eigen::VectorXd f;

    assembler.assemble_system(x, J, f, 1e-3, 1e-6);
    EXPECT_DOUBLE_EQ(bench.circuit.current_time(), 1e-3);
    EXPECT_DOUBLE_EQ(bench.circuit.timestep(), 1e-6);

    // Marks that only a new set_current_time / set_timestep would overwrite.
    bench.circuit.time = -1.0;
    bench.circuit.dt = 42.0;
    assembler.assemble_system(x, J, f, 1e-3, 1e-6);
    // A relative change of 1e-13 in time and step counts as no move, so neither call overwrites
    // the marks.
    assembler.assemble_residual(x, f, 1e-3 * (1.0 + 1e-13), 1e-6 * (1.0 + 1e-13));
    EXPECT_EQ(bench.circuit.current_time(), -1.0);
    EXPECT_EQ(bench.circuit.timestep(), 42.0);

    // A moved time pushes the step as well: dt reads 1e-6 again rather than the 42 mark, though
    // the step itself did not change.
    assembler.assemble_residual(x, f, 2e-3, 1e-6);
    EXPECT_DOUBLE_EQ(bench.circuit.current_time(), 2e-3);
    EXPECT_DOUBLE_EQ(bench.circuit.timestep(), 1e-6);
    assembler.assemble_residual(x, f, 2e-3, 2e-6);
    EXPECT_DOUBLE_EQ(bench.circuit.timestep(), 2e-6);
}

TEST(EquationAssembler, StepBelowTheRunMinimumIsAssembledAsGiven) {
    ServiceBench bench;
    rc(bench.circuit);
    bench.options.dt_min = 1e-6;
    EquationAssemblerService& assembler = *bench.build().equation_assembler;
    SparseMatrix J;
    Eigen::VectorXd f;
    // 1e-9 lies below the run's dt_min of 1e-6 yet reaches the circuit unclamped; had it been
    // clamped, the C1 term 2C/dt would read 2 instead of 2000.
    assembler.assemble_system(Eigen::VectorXd::Zero(3), J, f, 0.0, 1e-9);
    EXPECT_DOUBLE_EQ(bench.circuit.timestep(), 1e-9);
    // Trapezoidal companion of C1 at node b: 1/R + 2C/dt.
    EXPECT_NEAR(Eigen::MatrixXd(J)(1, 1), 1e-3 + 2.0 * 1e-6 / 1e-9, 1e-6);
}

TEST(EquationAssembler, InvalidStepThrowsAndKeepsTheCache) {
    ServiceBench bench;
    rc(bench.circuit);
    EquationAssemblerService& assembler = *bench.build().equation_assembler;
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(3);
    Eigen::VectorXd f;
    assembler.assemble_residual(x, f, 0.0, 1e-6);
    EXPECT_EQ(tarvex::testing::thrown_message([&] { assembler.assemble_residual(x, f, 0.0, 0.0); }),
              "Timestep must be finite and > 0");
    // The rejected zero step was not cached, so 1e-6 still matches the cache and is not pushed,
    // which leaves the mark in place.
    bench.circuit.dt = 42.0;
    assembler.assemble_residual(x, f, 0.0, 1e-6);
    EXPECT_EQ(bench.circuit.timestep(), 42.0);
}

TEST(EquationAssembler, TelemetryCountsCallsUntilReset) {
    ServiceBench bench;
    rc(bench.circuit);
    EquationAssemblerService& assembler = *bench.build().equation_assembler;
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(3);
    SparseMatrix J;
    Eigen::VectorXd f;
    assembler.assemble_system(x, J, f, 0.0, 1e-6);
    assembler.assemble_system(x, J, f, 0.0, 1e-6);
    assembler.assemble_residual(x, f, 0.0, 1e-6);
    AssemblerTelemetry telemetry = assembler.telemetry();
    EXPECT_EQ(telemetry.system_calls, 2u);
    EXPECT_EQ(telemetry.residual_calls, 1u);
    // Elapsed seconds are only checked to be non-negative, as their values depend on the clock.
    EXPECT_GE(telemetry.system_seconds, 0.0);
    EXPECT_GE(telemetry.residual_seconds, 0.0);

    assembler.reset_telemetry();
    telemetry = assembler.telemetry();
    EXPECT_EQ(telemetry.system_calls, 0u);
    EXPECT_EQ(telemetry.residual_calls, 0u);
    EXPECT_EQ(telemetry.system_seconds, 0.0);
    EXPECT_EQ(telemetry.residual_seconds, 0.0);
}
