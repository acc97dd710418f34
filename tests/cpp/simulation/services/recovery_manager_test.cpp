/*
 * Checks how the recovery manager turns a failed step attempt into a plan: a stage of its ladder,
 * a shortened step, whether to abort, and a label. Each case builds a fresh bench with its own
 * back-off and plans for a context with dt_min 1e-9. A second test shows that the back-off is read
 * when the service is built.
 */
#include <gtest/gtest.h>

#include <string>

#include "simulation/services/service_fixture.hpp"

using namespace tarvex::v1;
using services_testing::ServiceBench;

TEST(RecoveryManager, PlanPerAttempt) {
    struct PlanCase {
        const char* name;
        double dt_backoff;
        int attempt;
        int max_attempts;
        double dt;
        int stage;
        double planned_dt;
        bool abort;
        std::string label;
    };
    // Attempts 0 to 3 pick stages 1 to 4, and later attempts stay at 4. The last attempt
    // (max_attempts - 1) aborts at stage 5 and keeps dt. Otherwise the step is dt times the
    // back-off clamped to [0.1, 0.95], and stages 2 to 4 also cap that factor at 0.85, 0.75 and
    // 0.65. The result never falls below dt_min: 1.5e-9 × 0.5 = 0.75e-9 is raised to 1e-9.
    const PlanCase cases[] = {
        {"default back-off", 0.5, 0, 7, 1e-6, 1, 0.5e-6, false, "recovery_stage_dt_backoff"},
        {"default globalisation", 0.5, 1, 7, 1e-6, 2, 0.5e-6, false, "recovery_stage_globalization"},
        {"default stiff profile", 0.5, 2, 7, 1e-6, 3, 0.5e-6, false, "recovery_stage_stiff_profile"},
        {"default regularisation", 0.5, 3, 7, 1e-6, 4, 0.5e-6, false, "recovery_stage_regularization"},
        {"later attempts regularise", 0.5, 5, 7, 1e-6, 4, 0.5e-6, false, "recovery_stage_regularization"},
        {"last attempt aborts", 0.5, 6, 7, 1e-6, 5, 1e-6, true, "max_retries_exceeded"},
        {"one attempt aborts at once", 0.5, 0, 1, 1e-6, 5, 1e-6, true, "max_retries_exceeded"},
        {"back-off floored at 0.1", 0.05, 0, 7, 1e-6, 1, 0.1e-6, false, "recovery_stage_dt_backoff"},
        {"back-off capped at 0.95", 0.99, 0, 7, 1e-6, 1, 0.95e-6, false, "recovery_stage_dt_backoff"},
        {"stage 2 at most 0.85", 0.99, 1, 7, 1e-6, 2, 0.85e-6, false, "recovery_stage_globalization"},
        {"stage 3 at most 0.75", 0.99, 2, 7, 1e-6, 3, 0.75e-6, false, "recovery_stage_stiff_profile"},
        {"stage 4 at most 0.65", 0.99, 3, 7, 1e-6, 4, 0.65e-6, false, "recovery_stage_regularization"},
        {"never below dt_min", 0.5, 0, 7, 1.5e-9, 1, 1e-9, false, "recovery_stage_dt_backoff"},
    };
    for (const PlanCase& c : cases) {
        // A fresh bench for each case, so that the case's back-off is set before build.
        ServiceBench bench;
        bench.options.stiffness_config.dt_backoff = c.dt_backoff;
        RecoveryManagerService& manager = *bench.build().recovery_manager;
        StepAttemptContext context;
        context.attempt = c.attempt;
        context.max_attempts = c.max_attempts;
        context.dt = c.dt;
        context.dt_min = 1e-9;
        const RecoveryPlan plan = manager.plan(context);
        EXPECT_EQ(plan.stage, c.stage) << c.name;
        EXPECT_DOUBLE_EQ(plan.dt, c.planned_dt) << c.name;
        EXPECT_EQ(plan.abort, c.abort) << c.name;
        EXPECT_EQ(plan.label, c.label) << c.name;
    }
}

TEST(RecoveryManager, BackoffIsFixedWhenBuilt) {
    ServiceBench bench;
    RecoveryManagerService& manager = *bench.build().recovery_manager;
    // This is set after build, so the plan still uses the default 0.5 and 1e-6 halves to 0.5e-6,
    // not 0.2e-6.
    bench.options.stiffness_config.dt_backoff = 0.2;
    StepAttemptContext context;
    context.max_attempts = 3;
    context.dt = 1e-6;
    EXPECT_DOUBLE_EQ(manager.plan(context).dt, 0.5e-6);
}
