#include <gtest/gtest.h>

#include "tarvex/simulation/simulation_options.hpp"

using namespace tarvex::v1;

TEST(SimulationOptions, Defaults) {
    SimulationOptions options;
    EXPECT_TRUE(options.adaptive_timestep);
    EXPECT_EQ(options.step_mode, TransientStepMode::Variable);
    EXPECT_FALSE(options.step_mode_explicit);
    EXPECT_DOUBLE_EQ(options.timestep_config.dt_min, 1e-10);
    EXPECT_DOUBLE_EQ(options.timestep_config.dt_max, 1e-4);
    EXPECT_DOUBLE_EQ(options.timestep_config.error_tolerance, 1e-3);
    EXPECT_DOUBLE_EQ(options.timestep_config.newton_feedback_gain, 0.4);
    EXPECT_EQ(options.max_step_retries, 6);
    EXPECT_EQ(options.integrator, Integrator::Trapezoidal);
    EXPECT_EQ(options.lte_config.method, TimestepMethod::Richardson);
    EXPECT_EQ(options.linear_solver.order, std::vector<LinearSolverKind>{LinearSolverKind::SparseLU});
    EXPECT_TRUE(options.linear_solver.allow_fallback);
    EXPECT_DOUBLE_EQ(TimestepConfig().error_tolerance, 1e-4);
    EXPECT_DOUBLE_EQ(AdvancedTimestepConfig().dt_min, 1e-15);
    EXPECT_DOUBLE_EQ(AdvancedTimestepConfig::for_switching().dt_max, 1e-5);
    EXPECT_DOUBLE_EQ(TimestepConfig::aggressive().growth_factor, 3.0);
    EXPECT_EQ(RichardsonLTEConfig::step_doubling().method, TimestepMethod::StepDoubling);
}

TEST(SimulationOptions, StepModeCoupling) {
    SimulationOptions options;
    options.set_adaptive_timestep(false);
    EXPECT_EQ(options.step_mode, TransientStepMode::Fixed);
    EXPECT_FALSE(options.step_mode_explicit);
    EXPECT_FALSE(options.variable_step_requested());
    options.set_step_mode(TransientStepMode::Fixed);
    EXPECT_FALSE(options.adaptive_timestep);
    EXPECT_TRUE(options.step_mode_explicit);
    options.set_adaptive_timestep(true);
    EXPECT_EQ(options.step_mode, TransientStepMode::Variable);
    EXPECT_FALSE(options.step_mode_explicit);
    options.set_step_mode(TransientStepMode::Variable);
    options.adaptive_timestep = false;  // a raw write: the explicit mode wins
    EXPECT_TRUE(options.variable_step_requested());
}
