/*
 * Checks the transient service registry. A default one holds no services and has both enable flags
 * on. The bench's builder fills every slot, sizes the loss and thermal vectors per device, and
 * ties the solve services to the bench's Newton solver. Further tests drive the nonlinear solve
 * and the Newton options through the registry and then look at the shared solver and the circuit.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "simulation/services/service_fixture.hpp"

using namespace tarvex::v1;
using services_testing::ServiceBench;

TEST(TransientServiceRegistry, DefaultConstructedHoldsNothing) {
    const TransientServiceRegistry registry;
    EXPECT_FALSE(registry.equation_assembler || registry.segment_model || registry.segment_stepper ||
                 registry.nonlinear_solve || registry.linear_solve || registry.event_scheduler ||
                 registry.recovery_manager || registry.telemetry_collector || registry.loss || registry.thermal);
    EXPECT_TRUE(registry.electrical_services_enabled);
    EXPECT_TRUE(registry.thermal_services_enabled);
}

TEST(TransientServiceRegistry, BuilderFillsEverySlotAndInitialisesLossAndThermal) {
    ServiceBench bench;
    const int a = bench.circuit.add_node("a");
    bench.circuit.add_voltage_source("V1", a, -1, 1.0);
    bench.circuit.add_resistor("R1", a, -1, 10.0);
    const TransientServiceRegistry& registry = bench.build();
    EXPECT_TRUE(registry.equation_assembler && registry.segment_model && registry.segment_stepper &&
                registry.nonlinear_solve && registry.linear_solve && registry.event_scheduler &&
                registry.recovery_manager && registry.telemetry_collector && registry.loss && registry.thermal);
    // Two devices, V1 and R1, give two entries in each per-device vector.
    EXPECT_EQ(registry.loss->last_device_power().size(), 2u);
    EXPECT_EQ(registry.thermal->thermal_scale_vector().size(), 2u);
    // This compares addresses: the linear solve service hands out the Newton solver's own linear
    // solver.
    EXPECT_EQ(&registry.linear_solve->linear_solver(), &bench.newton_solver.linear_solver());
}

TEST(TransientServiceRegistry, NonlinearSolveGoesThroughTheAssembler) {
    ServiceBench bench;
    const int a = bench.circuit.add_node("a");
    const int m = bench.circuit.add_node("m");
    bench.circuit.add_voltage_source("V1", a, -1, 10.0);
    bench.circuit.add_resistor("R1", a, m, 1e3);
    bench.circuit.add_resistor("R2", m, -1, 3e3);
    TransientServiceRegistry& registry = bench.build();
    // The unknowns are node a, node m and the source current. The divider gives m = 10 × 3k / 4k =
    // 7.5 V and 10 V / 4 kOhm = 2.5 mA through the source. That current's sign follows the
    // source's convention, so only its magnitude is checked.
    const NewtonResult result = registry.nonlinear_solve->solve(Eigen::VectorXd::Zero(3), 2e-6, 1e-6);
    ASSERT_TRUE(result.success()) << result.error_message;
    EXPECT_NEAR(result.solution[1], 7.5, 1e-9);
    EXPECT_NEAR(std::abs(result.solution[2]), 2.5e-3, 1e-12);
    const AssemblerTelemetry telemetry = registry.equation_assembler->telemetry();
    EXPECT_GE(telemetry.system_calls, 1u);
    // The solve's time and step arguments are left set on the circuit.
    EXPECT_DOUBLE_EQ(bench.circuit.current_time(), 2e-6);
    EXPECT_DOUBLE_EQ(bench.circuit.timestep(), 1e-6);
}

TEST(TransientServiceRegistry, NewtonOptionsReachTheSolver) {
    ServiceBench bench;
    TransientServiceRegistry& registry = bench.build();
    NewtonOptions options = registry.nonlinear_solve->newton_options();
    options.max_iterations = 7;
    options.tolerances.residual_tol = 1e-5;
    registry.nonlinear_solve->set_newton_options(options);
    // Options set through the service are read back from the bench's solver itself.
    EXPECT_EQ(bench.newton_solver.options().max_iterations, 7);
    EXPECT_DOUBLE_EQ(registry.nonlinear_solve->newton_options().tolerances.residual_tol, 1e-5);
}
