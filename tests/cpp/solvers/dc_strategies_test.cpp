// The DC strategies on small scripted systems: their messages, counters and the order of
// the automatic chain.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dc_test_support.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::dc_fixtures;

namespace {

// One unknown: F = x - 3 above x = 1, a flat F = 1 (zero slope) at and below it. Newton
// from 0 meets a singular Jacobian; the shunts and pseudo capacitances only push x further
// down the flat part; a start above 1 converges at once.
NewtonSystemFunction root_beyond_a_plateau(std::shared_ptr<StartVectors> seen) {
    // Each evaluation point is pushed onto seen, so a test can read back the starts every strategy
    // tried, in order.
    return [seen](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
        seen->points.push_back(x);
        const bool sloped = x[0] > 1.0;
        f = Eigen::VectorXd::Constant(1, sloped ? x[0] - 3.0 : 1.0);
        // resize empties the sparse matrix on each call. On the flat part no entry is inserted,
        // which leaves a 1x1 matrix with no entries, a singular Jacobian.
        J.resize(1, 1);
        if (sloped) {
            J.insert(0, 0) = 1.0;
        }
        J.makeCompressed();
    };
}

// F = x - 1, J = I: linear, root at all ones.
NewtonSystemFunction unit_root(int size) {
    return [size](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
        // Because F = x - 1 and J = I, one Newton step from any finite start lands exactly on all
        // ones.
        f = x.array() - 1.0;
        J.resize(size, size);
        J.setIdentity();
    };
}

// The scaled system F = x - s, J = I, whose residual is NaN above scale `works_up_to`;
// records each scale it is evaluated at once.
ScaledSystemFunction scaled_identity(double works_up_to, std::shared_ptr<std::vector<double>> scales) {
    return [works_up_to, scales](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J, double s) {
        // A scale is recorded only when it differs from the last one recorded, so the several
        // Newton evaluations at one scale show up once.
        if (scales->empty() || scales->back() != s) {
            scales->push_back(s);
        }
        f = x.array() - s;
        // Above works_up_to the residual is NaN, so the solve at that scale fails. With
        // works_up_to = 0 every positive scale fails.
        if (s > works_up_to) {
            f.setConstant(std::numeric_limits<double>::quiet_NaN());
        }
        J.resize(x.size(), x.size());
        J.setIdentity();
    };
}

}  // namespace

// One case that must end before any system evaluation: a setup for the config, the call to run,
// and the expected message and strategy.
struct NoSolveCase {
    const char* name;
    std::function<void(DCConvergenceConfig&)> configure;
    std::function<DCAnalysisResult(DCSolver&, DCNewton&, const NewtonSystemFunction&)> run;
    const char* message;
    DCStrategy strategy_used;
};

TEST(DCStrategies, SettingsThatLeaveNothingToSolve) {
    const Eigen::VectorXd x0 = Eigen::VectorXd::Constant(2, 0.5);
    const std::vector<NoSolveCase> cases = {
        {"source stepping without a scaled system",
         [](DCConvergenceConfig& config) { config.strategy = DCStrategy::SourceStepping; },
         [](DCSolver& dc, DCNewton& newton, const NewtonSystemFunction& system) {
             // No scaled system was set. The result names Direct as the strategy, not
             // SourceStepping.
             return dc.solve(2, 0, newton, system);
         },
         "Source stepping requires scaled system function", DCStrategy::Direct},
        {"no pseudo time steps", [](DCConvergenceConfig& config) { config.pseudo_config.max_iterations = 0; },
         [&x0](DCSolver& dc, DCNewton& newton, const NewtonSystemFunction& system) {
             return dc.try_pseudo_transient(x0, 2, newton, system);
         },
         "Pseudo-transient failed: Max pseudo-transient iterations reached", DCStrategy::PseudoTransient},
        {"no random restarts", [](DCConvergenceConfig& config) { config.init_config.max_random_restarts = 0; },
         [](DCSolver& dc, DCNewton& newton, const NewtonSystemFunction& system) {
             return dc.try_random_restarts(2, 0, newton, system);
         },
         "All random restarts failed", DCStrategy::Direct},
    };
    for (const auto& c : cases) {
        DCConvergenceConfig config;
        c.configure(config);
        DCSolver dc(config);
        DCNewton newton(counted_options(2, 0));
        auto seen = std::make_shared<StartVectors>();
        // never_converging records into seen, so an empty seen together with zero factorisations
        // shows that the system was never called.
        const DCAnalysisResult result = c.run(dc, newton, never_converging(2, seen));
        EXPECT_FALSE(result.success) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_EQ(result.strategy_used, c.strategy_used) << c.name;
        EXPECT_EQ(result.total_newton_iterations, 0) << c.name;
        EXPECT_EQ(result.random_restarts, 0) << c.name;
        EXPECT_EQ(result.linear_solver_telemetry.total_factorize_calls, 0) << c.name;
        EXPECT_TRUE(seen->points.empty()) << c.name;
    }
}

TEST(DCStrategies, PseudoTransientWithoutStepsReportsTheStart) {
    DCConvergenceConfig config;
    config.pseudo_config.max_iterations = 0;
    DCSolver dc(config);
    DCNewton newton(counted_options(2, 0));
    const Eigen::VectorXd x0 = Eigen::VectorXd::Constant(2, 0.5);
    // unit_root would converge in one step, but with zero pseudo steps allowed the start comes
    // back unchanged with MaxIterationsReached.
    const DCAnalysisResult result = dc.try_pseudo_transient(x0, 2, newton, unit_root(2));
    EXPECT_EQ(result.newton_result.status, SolverStatus::MaxIterationsReached);
    EXPECT_EQ(result.newton_result.solution, x0);
    EXPECT_EQ(result.newton_result.iterations, 0);
}

struct SourceFailureCase {
    const char* name;
    double works_up_to;
    double min_step;
    int max_steps;
    const char* message;
    std::vector<double> scales;  // the scales solved at, in order
};

TEST(DCStrategies, SourceSteppingFailures) {
    const std::vector<SourceFailureCase> cases = {
        // The increment halves from 0.25 with every failure and falls below 0.01 at the fifth.
        {"increment below minimum", 0.0, 0.01, 100, "Source stepping failed: step size below minimum",
         {0.25, 0.125, 0.0625, 0.03125, 0.015625}},
        // With a smaller minimum the fifth consecutive failure ends it instead.
        {"consecutive failures", 0.0, 0.001, 100, "Source stepping failed: max consecutive failures reached",
         {0.25, 0.125, 0.0625, 0.03125, 0.015625}},
        // After two intermediate solves the step limit sends it to full scale, which fails.
        {"final solve", 0.99, 0.01, 2, "Source stepping failed: Final solve at full scale failed", {0.25, 0.625, 1.0}},
    };
    for (const auto& c : cases) {
        DCConvergenceConfig config;
        config.source_config.min_step = c.min_step;
        config.source_config.max_steps = c.max_steps;
        DCSolver dc(config);
        auto scales = std::make_shared<std::vector<double>>();
        // try_source_stepping takes no Newton solver argument and starts from zero.
        const DCAnalysisResult result = dc.try_source_stepping(Eigen::VectorXd::Zero(2), scaled_identity(c.works_up_to, scales));
        EXPECT_FALSE(result.success) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_EQ(result.strategy_used, DCStrategy::SourceStepping) << c.name;
        // Worked trace: the failing increments 0.25, 0.125, 0.0625, 0.03125 and 0.015625 are each
        // tried from scale 0. The next increment, 0.0078125, is below 0.01, while with a minimum
        // of 0.001 the five failures in a row end it first. In the third case the scales 0.25 and
        // 0.625 succeed and the step limit then jumps to 1.0, where the residual is NaN.
        EXPECT_EQ(*scales, c.scales) << c.name;
        EXPECT_FALSE(result.newton_result.success()) << c.name;
    }
}

TEST(DCStrategies, SourceSteppingLogsEveryIntermediateSolve) {
    DCConvergenceConfig config;
    config.source_config.enable_logging = true;
    DCSolver dc(config);
    auto scales = std::make_shared<std::vector<double>>();
    const DCAnalysisResult result = dc.try_source_stepping(Eigen::VectorXd::Zero(2), scaled_identity(2.0, scales));
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "Source stepping succeeded");
    // At scale 1 the root of F = x - s is all ones.
    EXPECT_EQ(result.newton_result.solution, Eigen::VectorXd::Ones(2));
    // Increments grow by 1.5 up to 0.5 after each converged scale.
    const std::vector<double> expected_scales = {0.25, 0.625, 1.0};
    // 0.375 is 0.25 times 1.5. The next step, 0.5625, is capped at 0.5, and 0.625 + 0.5 = 1.125 is
    // capped at full scale 1.0.
    const std::vector<double> expected_steps = {0.25, 0.375, 0.5};
    ASSERT_EQ(dc.source_log().size(), 3u);
    int logged_iterations = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(dc.source_log()[k].step, static_cast<int>(k));
        EXPECT_EQ(dc.source_log()[k].scale, expected_scales[k]);
        EXPECT_EQ(dc.source_log()[k].step_size, expected_steps[k]);
        EXPECT_TRUE(dc.source_log()[k].converged);
        logged_iterations += dc.source_log()[k].iterations;
    }
    // The last intermediate solve already reached full scale; the final solve repeats it.
    EXPECT_EQ(*scales, expected_scales);
    // The total adds the logged intermediate iterations to the final solve's iterations. Each
    // iteration makes one linear solve, so the telemetry below matches the total.
    EXPECT_EQ(result.total_newton_iterations, logged_iterations + result.newton_result.iterations);
    // Its own Newton solver did the work.
    EXPECT_EQ(result.linear_solver_telemetry.total_solve_calls, result.total_newton_iterations);
}

TEST(DCStrategies, PseudoTransientGivesUpBelowTheSmallestStep) {
    DCConvergenceConfig config;
    config.pseudo_config.enable_logging = true;
    DCSolver dc(config);
    DCNewton newton(counted_options(1, 0));
    // With the default pseudo settings dt starts at 1e-9 and is halved after each failed step.
    const DCAnalysisResult result = dc.try_pseudo_transient(Eigen::VectorXd::Zero(1), 1, newton, never_converging(1));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Pseudo-transient failed: Pseudo-dt below minimum");
    EXPECT_EQ(result.newton_result.status, SolverStatus::MaxIterationsReached);
    // 1e-9 halved 20 times is the first step below 1e-15; each failed solve took one iteration.
    ASSERT_EQ(dc.pseudo_log().size(), 20u);
    EXPECT_EQ(result.total_newton_iterations, 20);
    double dt = 1e-9;
    for (const PseudoTransientStepRecord& record : dc.pseudo_log()) {
        EXPECT_EQ(record.dt, dt);
        EXPECT_FALSE(record.converged);
        // Halving a power-of-two multiple is exact, so the logged dt can be compared with
        // EXPECT_EQ.
        dt *= 0.5;
    }
}

TEST(DCStrategies, GminFailureCarriesTheStepperMessage) {
    DCConvergenceConfig config;
    config.strategy = DCStrategy::GminStepping;
    DCSolver dc(config);
    DCNewton newton(counted_options(1, 0));
    const DCAnalysisResult result = dc.solve(1, 0, newton, never_converging(1));
    EXPECT_FALSE(result.success);
    // The strategy's prefix wraps the stepper's own message, which prints Gmin with six decimals.
    // The first Gmin step, 0.01, fails after one iteration, so the total is 1.
    EXPECT_EQ(result.message, "Gmin stepping failed: Gmin stepping failed at step 0 with Gmin = 0.010000");
    EXPECT_EQ(result.strategy_used, DCStrategy::GminStepping);
    EXPECT_EQ(result.total_newton_iterations, 1);
}

TEST(DCStrategies, RandomRestartsAreDeterministicForASeed) {
    // Builds a fresh solver for each seed and calls try_random_restarts calls times. It returns
    // every start seen across all the calls.
    auto draws = [](std::uint64_t seed, int calls) {
        DCConvergenceConfig config;
        config.init_config.random_seed = seed;
        config.init_config.random_voltage_range = 2.0;
        DCSolver dc(config);
        DCNewton newton(counted_options(3, 1));
        auto seen = std::make_shared<StartVectors>();
        for (int call = 0; call < calls; ++call) {
            // Three nodes and one branch make four unknowns, with the branch entry last.
            const DCAnalysisResult result = dc.try_random_restarts(3, 1, newton, never_converging(4, seen));
            EXPECT_FALSE(result.success);
            EXPECT_EQ(result.message, "All random restarts failed");
            // Five restarts are made by default, each failing after one Newton iteration.
            EXPECT_EQ(result.random_restarts, 5);
            EXPECT_EQ(result.total_newton_iterations, 5);
            EXPECT_EQ(result.strategy_used, DCStrategy::Direct);
        }
        return seen->points;
    };

    const std::vector<Eigen::VectorXd> twice = draws(42, 2);
    ASSERT_EQ(twice.size(), 10u);
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(twice[k], twice[k + 5]) << k;  // each call re-seeds
        for (int i = 0; i < 3; ++i) {
            // Node entries are drawn from [-range, range) with random_voltage_range = 2.
            EXPECT_GE(twice[k][i], -2.0);
            EXPECT_LT(twice[k][i], 2.0);
        }
        EXPECT_EQ(twice[k][3], 0.0);  // branch entries start at zero
    }
    // Consecutive restarts within one call draw different starts.
    EXPECT_NE(twice[0], twice[1]);
    // A new solver with the same seed reproduces the first call, and seed 43 changes the very
    // first draw.
    EXPECT_EQ(draws(42, 1), std::vector<Eigen::VectorXd>(twice.begin(), twice.begin() + 5));
    EXPECT_NE(draws(43, 1).front(), twice.front());
}

TEST(DCStrategies, AutoChainEndsWithTheLastFailure) {
    DCSolver dc;
    DCNewton newton(counted_options(1, 0));
    // With every step failing, the automatic chain runs all its strategies, and the result
    // returned is the random restarts' result.
    const DCAnalysisResult result = dc.solve(1, 0, newton, never_converging(1));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "All random restarts failed");
    EXPECT_EQ(result.random_restarts, 5);
    EXPECT_EQ(result.strategy_used, DCStrategy::Direct);
    EXPECT_EQ(result.total_newton_iterations, 5);  // not summed over the chain

    DCConvergenceConfig config;
    // With restarts disabled, pseudo-transient is the last strategy and its failure is what gets
    // reported.
    config.enable_random_restart = false;
    DCSolver without_restarts(config);
    const DCAnalysisResult pseudo = without_restarts.solve(1, 0, newton, never_converging(1));
    EXPECT_EQ(pseudo.message, "Pseudo-transient failed: Pseudo-dt below minimum");
    EXPECT_EQ(pseudo.strategy_used, DCStrategy::PseudoTransient);
}

TEST(DCStrategies, AutoChainReachesARandomRestartThatConverges) {
    DCSolver dc;
    DCNewton newton(counted_options(1, 0));
    auto seen = std::make_shared<StartVectors>();
    // Direct, Gmin and pseudo-transient all start at or drift below x = 1 and fail there. Only a
    // restart drawn above the plateau converges, and it does so at x = 3.
    const DCAnalysisResult result = dc.solve(1, 0, newton, root_beyond_a_plateau(seen));
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.newton_result.solution[0], 3.0);
    EXPECT_EQ(result.strategy_used, DCStrategy::Direct);

    // The first restart that starts above the plateau converges; find it among the draws.
    auto restarts = std::make_shared<StartVectors>();
    DCSolver replay;
    // A fresh default solver draws the same sequence because each call re-seeds. The index of the
    // first draw above 1, counted from 1, should therefore be the attempt that succeeded.
    replay.try_random_restarts(1, 0, newton, never_converging(1, restarts));
    int expected_attempt = 0;
    for (std::size_t k = 0; k < restarts->points.size(); ++k) {
        if (restarts->points[k][0] > 1.0) {
            expected_attempt = static_cast<int>(k) + 1;
            break;
        }
    }
    // The test relies on at least one of the default seed's five draws lying above 1.
    ASSERT_GT(expected_attempt, 0);
    EXPECT_EQ(result.random_restarts, expected_attempt);
    EXPECT_EQ(result.message, "Random restart succeeded on attempt " + std::to_string(expected_attempt));
}

TEST(DCStrategies, NonFiniteStartIsNeverASuccess) {
    for (DCStrategy strategy : {DCStrategy::Direct, DCStrategy::GminStepping, DCStrategy::PseudoTransient}) {
        DCConvergenceConfig config;
        config.strategy = strategy;
        DCSolver dc(config);
        Eigen::VectorXd warm = Eigen::VectorXd::Zero(2);
        // Only the second entry is NaN, yet it still poisons the residual for every strategy
        // listed.
        warm[1] = std::numeric_limits<double>::quiet_NaN();
        dc.set_warm_start(warm);
        DCNewton newton(counted_options(2, 0));
        // Linear and well posed, but evaluated at a NaN start every residual is NaN.
        const DCAnalysisResult result = dc.solve(2, 0, newton, unit_root(2));
        EXPECT_FALSE(result.success) << static_cast<int>(strategy);
        EXPECT_FALSE(result.newton_result.success()) << static_cast<int>(strategy);
    }
}

TEST(DCStrategies, NegativeCountsAreRejected) {
    DCSolver dc;
    DCNewton newton;
    // thrown_message captures the exception's text. Both solve and build_initial_guess check the
    // counts before doing any work.
    EXPECT_EQ(tarvex::testing::thrown_message([&] { dc.solve(-1, 0, newton, never_converging(1)); }),
              "DC analysis needs non-negative node and branch counts");
    EXPECT_EQ(tarvex::testing::thrown_message([&] { dc.build_initial_guess(1, -2); }),
              "DC analysis needs non-negative node and branch counts");
}

TEST(DCStrategies, PseudoTransientDoesNotStopWhileThePseudoCapacitanceCarriesCurrent) {
    // F = x - 1 from x = 0.5 with C/dt = 1e6 at the first pseudo step: that step moves x by
    // only 0.5e-6, below the change threshold, while F is still 0.5.
    DCConvergenceConfig config;
    // min_dt is set below the tiny initial dt so that the step can still shrink from 1e-15.
    config.pseudo_config.initial_dt = 1e-15;
    config.pseudo_config.min_dt = 1e-18;
    config.pseudo_config.enable_logging = true;
    DCSolver dc(config);
    DCNewton newton(counted_options(1, 0));
    const DCAnalysisResult result =
        dc.try_pseudo_transient(Eigen::VectorXd::Constant(1, 0.5), 1, newton, unit_root(1));
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_NEAR(result.newton_result.solution[0], 1.0, 1e-6);
    EXPECT_LT(result.newton_result.final_residual, 1e-6);
    // More than one logged step shows it did not stop at the first step, whose tiny move in x
    // alone would have passed the change test.
    EXPECT_GT(dc.pseudo_log().size(), 1u);
}

// With a residual function the strategies assemble the Jacobian once per Newton iteration:
// the line-search trials of F = atan(x - 1) from 0 use the residual.
TEST(DCStrategies, LineSearchTrialsUseTheResidualFunction) {
    // Counts the full assemblies and the residual-only evaluations separately.
    struct Counts {
        int systems = 0;
        int residuals = 0;
    };
    struct Case {
        const char* name;
        std::function<DCAnalysisResult(DCSolver&, DCNewton&, const NewtonSystemFunction&,
                                       const NewtonResidualFunction&)>
            run;
        // Evaluations of the full system made outside the Newton iterations.
        int extra_systems;  // evaluations outside the Newton iterations
    };
    const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(1);
    const Case cases[] = {
        {"direct", [&](DCSolver& dc, DCNewton& newton, auto& s, auto& r) { return dc.try_direct(x0, newton, s, r); },
         0},
        {"gmin", [&](DCSolver& dc, DCNewton& newton, auto& s, auto& r) { return dc.try_gmin(x0, 1, newton, s, r); },
         0},
        // the check of the circuit's own residual at the end
        {"pseudo-transient",
         [&](DCSolver& dc, DCNewton& newton, auto& s, auto& r) { return dc.try_pseudo_transient(x0, 1, newton, s, r); },
         1},
    };
    for (const Case& c : cases) {
        Counts counts;
        const NewtonSystemFunction system = [&](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
            ++counts.systems;
            f = (x.array() - 1.0).atan();
            J.resize(1, 1);
            // d/dx atan(x - 1) = 1 / (1 + (x - 1)^2). Far from the root this slope is small, so
            // the full Newton step overshoots and the line search must try shorter steps.
            J.insert(0, 0) = 1.0 / (1.0 + (x[0] - 1.0) * (x[0] - 1.0));
            J.makeCompressed();
        };
        const NewtonResidualFunction residual = [&](const Eigen::VectorXd& x, Eigen::VectorXd& f) {
            ++counts.residuals;
            f = (x.array() - 1.0).atan();
        };
        DCSolver dc;
        DCNewton newton(counted_options(1, 0));
        const DCAnalysisResult result = c.run(dc, newton, system, residual);
        ASSERT_TRUE(result.success) << c.name << ": " << result.message;
        EXPECT_NEAR(result.newton_result.solution[0], 1.0, 1e-6) << c.name;
        // Full assemblies equal the Newton iterations plus the extra ones, so no line-search trial
        // assembled the Jacobian. A positive residual count shows those trials went to the
        // residual function.
        EXPECT_EQ(counts.systems, result.total_newton_iterations + c.extra_systems) << c.name;
        EXPECT_GT(counts.residuals, 0) << c.name;
    }
}
