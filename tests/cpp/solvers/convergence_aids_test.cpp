/*
 * Tests the Newton solver's convergence aids one at a time: the backtracking line search, the
 * trust-region clamp, the Jacobian-free Newton-Krylov step with its finite-difference products and
 * residual cache, Broyden updates, and Anderson mixing. Each test builds a NewtonRaphsonSolver
 * over a linear-solver policy from newton_test_support.hpp. SparseLUPolicy really factorizes,
 * while MockRuntimePolicy and ScriptedSolvePolicy record analyze and factorize calls. A test
 * either checks the counters and event names in the returned NewtonResult or calls one aid method
 * directly with hand-picked inputs. CubicChain supplies a smooth nonlinear test system, and
 * counting wraps a residual to count its evaluations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "newton_test_support.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::newton_fixtures;

namespace {

// F_i = x_i^3 + 2 x_i - x_(i-1) - x_(i+1) - c_i: a smooth, diagonally dominant chain.
struct CubicChain {
    // Constants evenly spaced from 1 to 3. The length of c fixes the chain length, so residual and
    // jacobian expect vectors of that same size.
    Eigen::VectorXd c;
    explicit CubicChain(int n) : c(Eigen::VectorXd::LinSpaced(n, 1.0, 3.0)) {}

    // Each row adds the cube and three times the unknown, then subtracts c and whichever
    // neighbours exist, so the end rows lose one term. For n = 2, c = (1, 3) and x = (1, 1), row 0
    // is 1 + 3 - 1 - 1 = 2 and row 1 is 1 + 3 - 3 - 1 = 0.
    Eigen::VectorXd residual(const Eigen::VectorXd& x) const {
        const Eigen::Index n = x.size();
        Eigen::VectorXd f(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            f[i] = x[i] * x[i] * x[i] + 3.0 * x[i] - c[i];
            if (i > 0) f[i] -= x[i - 1];
            if (i + 1 < n) f[i] -= x[i + 1];
        }
        return f;
    }
    // The exact derivative of residual, held in a dense matrix: 3 x_i^2 + 3 on the diagonal, -1
    // just off it, and zero elsewhere.
    Eigen::MatrixXd jacobian(const Eigen::VectorXd& x) const {
        const Eigen::Index n = x.size();
        Eigen::MatrixXd J = Eigen::MatrixXd::Zero(n, n);
        for (Eigen::Index i = 0; i < n; ++i) {
            J(i, i) = 3.0 * x[i] * x[i] + 3.0;
            if (i > 0) J(i, i - 1) = -1.0;
            if (i + 1 < n) J(i, i + 1) = -1.0;
        }
        return J;
    }
    // The lambdas capture the chain by copy, so the returned function does not refer back to this
    // object and stays usable after it is gone.
    NewtonSystemFunction system() const {
        return dense_system([*this](const Eigen::VectorXd& x) { return residual(x); },
                            [*this](const Eigen::VectorXd& x) { return jacobian(x); });
    }
    // A residual with no Jacobian, the form that jfnk_step and the third argument of solve take.
    NewtonResidualFunction residual_only() const {
        return dense_residual([*this](const Eigen::VectorXd& x) { return residual(x); });
    }
};

// Each evaluation bumps calls and then delegates. calls is captured by reference, so the counter
// must outlive the returned function and is read after solve returns.
NewtonResidualFunction counting(NewtonResidualFunction inner, int& calls) {
    return [inner, &calls](const Eigen::VectorXd& x, Eigen::VectorXd& f) {
        ++calls;
        inner(x, f);
    };
}

}  // namespace

// Every trial returns 2 against a norm to beat of 1, so no damping ever improves. The search stops
// only at the damping floor or at the cap on halvings.
TEST(LineSearch, HalvesUntilTheMinimumDamping) {
    // Every trial is worse than r = 1.
    const NewtonResidualFunction worse = [](const Eigen::VectorXd&, Eigen::VectorXd& f) { f = scalar(2.0); };
    // The damping floor, the halving count expected at it, and the damping expected back.
    struct HalvingCase {
        double min_damping;
        int backtracks;
        double damping;
    };
    // 1, 0.5, ..., 0.0078125 is the first value not above 0.01; with a floor of 0 the cap of
    // 10 halvings stops it at 2^-10.
    for (auto c : {HalvingCase{0.01, 7, 1.5 * 0.0078125}, {0.0, 10, 1.5 / 1024.0}}) {
        NewtonOptions options;
        options.min_damping = c.min_damping;
        NewtonRaphsonSolver<SparseLUPolicy> solver(options);
        // As used here, the arguments are the iterate, the step, the residual, the norm to beat
        // and the starting damping. The expected values show that the damping returned is 1.5
        // times the last one tried.
        const auto [damping, backtracks] = solver.line_search(scalar(0.0), scalar(1.0), worse, 1.0, 1.0);
        EXPECT_EQ(backtracks, c.backtracks) << c.min_damping;
        EXPECT_DOUBLE_EQ(damping, c.damping) << c.min_damping;
    }
}

// The starting damping is an argument, so feeding the first search's result into a second search
// shows how the value recovers.
TEST(LineSearch, ReturnedDampingGrowsBackToTheInitialValue) {
    // |F| = x^2 from x = 0 along dx = 1.
    const NewtonResidualFunction square = [](const Eigen::VectorXd& x, Eigen::VectorXd& f) { f = x.cwiseAbs2(); };
    NewtonRaphsonSolver<SparseLUPolicy> solver;
    // 1 is worse than 0.3, 0.25 is not: one halving, and 1.5 * 0.5 is applied.
    const auto [first, first_backtracks] = solver.line_search(scalar(0.0), scalar(1.0), square, 0.3, 1.0);
    EXPECT_EQ(first_backtracks, 1);
    EXPECT_EQ(first, 0.75);
    // Started from 0.75 with 1 to beat, no halving is needed. The result is 1 rather than 1.5 *
    // 0.75 = 1.125, which shows the growth stops at the initial damping.
    const auto [second, second_backtracks] = solver.line_search(scalar(0.0), scalar(1.0), square, 1.0, first);
    EXPECT_EQ(second_backtracks, 0);
    EXPECT_EQ(second, 1.0);
}

// Trials past x = 0.6 return NaN, so the full step to x = 1 must be counted as a failure and
// halved. At x = 0.5 the residual is 0, below 1, which gives one backtrack and a returned damping
// of 1.5 * 0.5.
TEST(LineSearch, NonFiniteTrialIsNotAnImprovement) {
    const NewtonResidualFunction nan_beyond_half = [](const Eigen::VectorXd& x, Eigen::VectorXd& f) {
        f = scalar(x[0] > 0.6 ? std::numeric_limits<double>::quiet_NaN() : 0.0);
    };
    NewtonRaphsonSolver<SparseLUPolicy> solver;
    const auto [damping, backtracks] = solver.line_search(scalar(0.0), scalar(1.0), nan_beyond_half, 1.0, 1.0);
    EXPECT_EQ(backtracks, 1);
    EXPECT_EQ(damping, 0.75);
}

// With the identity Jacobian, each Newton step is the whole remaining distance, 50 from the origin
// along (0.6, 0.8). The expected point (6, 8) shows a starting radius of 10.
TEST(TrustRegion, ClampsOntoTheRadiusAndGrowsItAfterAFullStep) {
    // F = x - (30, 40): the Newton step from the current point is the remaining distance.
    const Eigen::Vector2d target(30.0, 40.0);
    auto system = dense_system([target](const Eigen::VectorXd& x) -> Eigen::VectorXd { return x - target; },
                               [](const Eigen::VectorXd&) -> Eigen::MatrixXd { return Eigen::Matrix2d::Identity(); });
    NewtonOptions options;
    options.enable_trust_region = true;
    options.max_iterations = 1;
    NewtonRaphsonSolver<SparseLUPolicy> solver(options);

    const NewtonResult one = solver.solve(Eigen::Vector2d::Zero(), system);
    EXPECT_TRUE(one.solution.isApprox(Eigen::Vector2d(6.0, 8.0)));
    EXPECT_EQ(one.trust_region_clamps, 1);
    // The clamped step is accepted at full damping, and that counts as one expansion of the
    // radius.
    EXPECT_EQ(one.trust_radius_expansions, 1);
    // The line search accepted without backtracking, so it logged no event of its own.
    EXPECT_EQ(one.convergence_aid_events, std::vector<std::string>{"TrustRegion"});

    // The grown radius, 15, limits the second step: (6, 8) + 15 (0.6, 0.8).
    options.max_iterations = 2;
    solver.set_options(options);
    const NewtonResult two = solver.solve(Eigen::Vector2d::Zero(), system);
    EXPECT_TRUE(two.solution.isApprox(Eigen::Vector2d(15.0, 20.0)));
    EXPECT_EQ(two.trust_region_clamps, 2);
    EXPECT_EQ(two.trust_radius_expansions, 2);

    // Without the line search the radius stays at 10.
    options.auto_damping = false;
    solver.set_options(options);
    const NewtonResult fixed = solver.solve(Eigen::Vector2d::Zero(), system);
    // Two steps of the unchanged radius 10: (6, 8) and then (12, 16).
    EXPECT_TRUE(fixed.solution.isApprox(Eigen::Vector2d(12.0, 16.0)));
    EXPECT_EQ(fixed.trust_radius_expansions, 0);
}

TEST(TrustRegion, WithLineSearchRescuesArctangent) {
    // Plain Newton on atan(x) from 3 overshoots further every step; the globalised loop
    // backtracks, shrinks the radius and converges to 0.
    auto atan_system = scalar_system([](double x) { return std::atan(x); },
                                     [](double x) { return 1.0 / (1.0 + x * x); });
    NewtonOptions options;
    options.enable_trust_region = true;
    NewtonRaphsonSolver<SparseLUPolicy> solver(options);
    const NewtonResult result = solver.solve(scalar(3.0), atan_system);
    ASSERT_TRUE(result.success()) << result.error_message;
    EXPECT_NEAR(result.solution[0], 0.0, 1e-9);
    // Iteration 0: the step -12.5 is clamped to -10; x = -7 is worse, x = -2 better, so the
    // radius halves to 5 and 0.75 is applied (x = -4.5). Iteration 1: the step 28.7 is
    // clamped to 5 and accepted at once (x = 0.5); from there Newton needs no help.
    EXPECT_EQ(result.convergence_aid_events, (std::vector<std::string>{"TrustRegion", "LineSearch", "TrustRegion"}));
    EXPECT_EQ(result.trust_region_clamps, 2);
    EXPECT_EQ(result.line_search_backtracks, 1);
    // Iteration 0 halved the radius and every later iteration grew it, hence one expansion fewer
    // than iterations.
    EXPECT_EQ(result.trust_radius_expansions, result.iterations - 1);
    // History entry k holds the state after k iterations. Entry 1 therefore carries iteration 0's
    // damping, and entry 2 carries the residual at x = 0.5.
    EXPECT_EQ(result.history.at(1).damping, 0.75);
    EXPECT_NEAR(result.history.at(2).residual_norm, std::atan(0.5), 1e-12);

    options.enable_trust_region = false;
    options.auto_damping = false;
    solver.set_options(options);
    // Without either aid, plain Newton from 3 runs away from the root and the solve reports
    // failure.
    EXPECT_FALSE(solver.solve(scalar(3.0), atan_system).success());
}

// With Newton-Krylov on a mock policy, the chain converges even though the linear solver is never
// analyzed or factorized. The policy was last asked to prefer an iterative solve.
TEST(Jfnk, SolvesWithoutFactorizing) {
    const CubicChain chain(12);
    NewtonOptions options;
    options.enable_newton_krylov = true;
    options.num_nodes = 12;
    NewtonRaphsonSolver<MockRuntimePolicy> solver(options);
    const NewtonResult result = solver.solve(Eigen::VectorXd::Zero(12), chain.system(), chain.residual_only());
    ASSERT_TRUE(result.success()) << result.error_message;
    EXPECT_LT(chain.residual(result.solution).lpNorm<Eigen::Infinity>(), 1e-9);
    EXPECT_TRUE(result.newton_krylov_active);
    EXPECT_FALSE(result.broyden_active);
    EXPECT_GT(result.krylov_iterations, 0);
    EXPECT_EQ(std::count(result.convergence_aid_events.begin(), result.convergence_aid_events.end(), "JFNKFailure"),
              0);
    EXPECT_EQ(solver.linear_solver().factorize_calls, 0);
    EXPECT_EQ(solver.linear_solver().analyze_calls, 0);
    EXPECT_EQ(solver.linear_solver().last_prefer_iterative, true);
}

// A single jfnk_step away from the root must reproduce the direct correction J^-1 (-f) to 1e-6.
// The tight Krylov tolerance makes the two comparable, and the six unknowns keep the iteration
// count at six or fewer with no restart.
TEST(Jfnk, StepMatchesTheNewtonDirection) {
    const CubicChain chain(6);
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(6, 0.2, 1.2);
    const Eigen::VectorXd f = chain.residual(x);
    const Eigen::VectorXd newton = chain.jacobian(x).lu().solve(-f);

    NewtonOptions options;
    options.krylov_tolerance = 1e-10;
    NewtonRaphsonSolver<SparseLUPolicy> solver(options);
    Eigen::VectorXd dx;
    const JfnkResult step = solver.jfnk_step(x, f, chain.residual_only(), dx);
    ASSERT_TRUE(step.success) << step.error;
    EXPECT_TRUE(step.error.empty());
    EXPECT_LE(step.iterations, 6);
    EXPECT_EQ(step.restarts, 0);
    EXPECT_TRUE(dx.isApprox(newton, 1e-6));
}

TEST(Jfnk, RestartLengthAndIterationLimit) {
    // A diagonal system with distinct eigenvalues needs n Arnoldi steps, and a tolerance of
    // 1e-300 is never met, so every step runs to its limit.
    struct KrylovCase {
        int n;
        int restart;
        int max_iterations;
        int iterations;
        int restarts;
    };
    for (auto c : {KrylovCase{50, 0, 0, 50, 2},   // restart min(50, 30) = 30, limit max(50, 30)
                   {4, 0, 0, 4, 1},               // restart min(4, 30) = 4, limit 4
                   {4, 30, 0, 4, 1},              // restart clamped to the size
                   {50, 10, 25, 25, 3}}) {        // cycles of 10, 10 and 5
        const Eigen::VectorXd diagonal = Eigen::VectorXd::LinSpaced(c.n, 1.0, c.n);
        const NewtonResidualFunction linear = [diagonal](const Eigen::VectorXd& x, Eigen::VectorXd& f) {
            f = diagonal.cwiseProduct(x) - Eigen::VectorXd::Ones(x.size());
        };
        NewtonOptions options;
        options.krylov_restart = c.restart;
        options.krylov_max_iterations = c.max_iterations;
        options.krylov_tolerance = 1e-300;
        NewtonRaphsonSolver<SparseLUPolicy> solver(options);
        const Eigen::VectorXd x = Eigen::VectorXd::Zero(c.n);
        Eigen::VectorXd f;
        linear(x, f);
        Eigen::VectorXd dx;
        // The unreachable tolerance leaves success false, but the error string stays empty. Only
        // running out of iterations is reported, not an evaluation fault.
        const JfnkResult step = solver.jfnk_step(x, f, linear, dx);
        EXPECT_FALSE(step.success) << c.n << " " << c.restart;
        EXPECT_TRUE(step.error.empty());
        EXPECT_EQ(step.iterations, c.iterations) << c.n << " " << c.restart;
        EXPECT_EQ(step.restarts, c.restarts) << c.n << " " << c.restart;
        // Whatever the limit, the correction it reached is a descent toward diag^-1 * 1.
        EXPECT_LT((diagonal.cwiseProduct(dx) - Eigen::VectorXd::Ones(c.n)).norm(), f.norm());
    }
}

// Checks the perturbation size h inside jacobian_vector_product. The residual records the point x
// + h v, and because v = (0, 2), (perturbed[1] - 4) / 2 recovers h. The expected h scales epsilon
// by 6 / 2, where |x| = 5 and |v| = 2. A zero epsilon uses the fixed value in the second case, and
// 1e-20 scales to far below jfnk_min_epsilon, so h becomes that floor.
TEST(Jfnk, FiniteDifferenceStep) {
    const Eigen::Vector2d x(3.0, 4.0);  // |x| = 5
    const Eigen::Vector2d v(0.0, 2.0);  // |v| = 2
    struct EpsilonCase {
        double epsilon;
        double min_epsilon;
        double expected;
    };
    for (auto c : {EpsilonCase{1e-7, 1e-12, 1e-7 * 6.0 / 2.0},
                   {0.0, 1e-12, 1.4901161193847656e-08 * 6.0 / 2.0},
                   {1e-20, 1e-12, 1e-12}}) {
        NewtonOptions options;
        options.jfnk_epsilon = c.epsilon;
        options.jfnk_min_epsilon = c.min_epsilon;
        NewtonRaphsonSolver<SparseLUPolicy> solver(options);
        Eigen::VectorXd perturbed;
        const NewtonResidualFunction record = [&perturbed](const Eigen::VectorXd& p, Eigen::VectorXd& f) {
            perturbed = p;
            f = 2.0 * p;
        };
        Eigen::VectorXd out(2);
        // The arguments are the base point, its residual F(x) = 2x, the residual function, the
        // direction and the output.
        ASSERT_TRUE(solver.jacobian_vector_product(x, 2.0 * x, record, v, out));
        // v has no first component, so the perturbed point leaves it at 3.
        EXPECT_EQ(perturbed[0], 3.0);
        EXPECT_NEAR((perturbed[1] - 4.0) / 2.0, c.expected, 1e-6 * c.expected + 1e-15) << c.epsilon;
        // F = 2x, so J v = 2 v up to the rounding of the difference.
        EXPECT_NEAR(out[1], 4.0, c.expected < 1e-10 ? 1e-2 : 1e-6);
    }

    NewtonRaphsonSolver<SparseLUPolicy> solver;
    int calls = 0;
    const NewtonResidualFunction count = [&calls](const Eigen::VectorXd&, Eigen::VectorXd& f) {
        ++calls;
        f = Eigen::Vector2d::Zero();
    };
    // With a zero direction, the product is written as zero, replacing the 7s, and the residual is
    // never called.
    Eigen::VectorXd out = Eigen::Vector2d(7.0, 7.0);
    EXPECT_TRUE(solver.jacobian_vector_product(x, x, count, Eigen::Vector2d::Zero(), out));
    EXPECT_EQ(out, Eigen::Vector2d::Zero());
    EXPECT_EQ(calls, 0);

    const NewtonResidualFunction not_finite = [](const Eigen::VectorXd&, Eigen::VectorXd& f) {
        f = Eigen::Vector2d(std::numeric_limits<double>::infinity(), 0.0);
    };
    // An infinite component in the perturbed residual makes the product fail rather than return
    // garbage.
    EXPECT_FALSE(solver.jacobian_vector_product(x, x, not_finite, v, out));
}

TEST(Jfnk, FailureFallsBackToTheDirectStep) {
    const CubicChain chain(3);
    const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(3);
    int calls = 0;
    // The NaN is injected into exactly one evaluation, so only one Krylov solve is spoiled.
    const NewtonResidualFunction residual = [&](const Eigen::VectorXd& x, Eigen::VectorXd& f) {
        f = chain.residual(x);
        // The second evaluation is the first Krylov product of iteration 0.
        if (++calls == 2) f[0] = std::numeric_limits<double>::quiet_NaN();
    };
    NewtonOptions options;
    options.enable_newton_krylov = true;
    NewtonRaphsonSolver<MockRuntimePolicy> solver(options);
    const NewtonResult result = solver.solve(x0, chain.system(), residual);
    ASSERT_TRUE(result.success()) << result.error_message;
    // The spoiled Krylov step logs JFNKFailure first, and that iteration takes a direct step.
    EXPECT_EQ(result.convergence_aid_events.front(), "JFNKFailure");
    // The single analyze and factorize show that only that iteration fell back; every later one
    // went through the Krylov path.
    EXPECT_EQ(solver.linear_solver().factorize_calls, 1);
    EXPECT_EQ(solver.linear_solver().analyze_calls, 1);
}

TEST(Jfnk, ResidualCacheReusesNearbyEvaluations) {
    // A 2 by 2 linear system: the Krylov step converges in two products.
    const Eigen::Matrix2d a{{3.0, 1.0}, {1.0, 2.0}};
    const Eigen::Vector2d b(1.0, 1.0);
    auto system = dense_system([a, b](const Eigen::VectorXd& x) -> Eigen::VectorXd { return a * x - b; },
                               [a](const Eigen::VectorXd&) -> Eigen::MatrixXd { return a; });
    const NewtonResidualFunction residual = dense_residual([a, b](const Eigen::VectorXd& x) -> Eigen::VectorXd {
        return a * x - b;
    });
    NewtonOptions options;
    options.enable_newton_krylov = true;
    options.auto_damping = false;
    options.max_iterations = 1;

    // Without the cache: one evaluation at the iterate, one per Arnoldi step, one at the end.
    int calls = 0;
    NewtonRaphsonSolver<MockRuntimePolicy> plain(options);
    const NewtonResult uncached = plain.solve(Eigen::Vector2d::Zero(), system, counting(residual, calls));
    EXPECT_EQ(uncached.krylov_iterations, 2);
    // Two Krylov products plus the two evaluations outside them.
    EXPECT_EQ(calls, 2 + uncached.krylov_iterations);
    EXPECT_TRUE(uncached.convergence_aid_events.empty());
    EXPECT_TRUE(uncached.solution.isApprox(a.lu().solve(b), 1e-6));

    // With a loose cache the perturbed points reuse the iterate's residual, the products
    // vanish and the step falls back to the direct solve.
    calls = 0;
    // Residuals are reused for any point within 1e-3 of a cached one. The finite-difference
    // perturbation is far smaller than that, so each product sees F(x + h v) - F(x) = 0.
    options.krylov_residual_cache_tolerance = 1e-3;
    NewtonRaphsonSolver<MockRuntimePolicy> cached(options);
    const NewtonResult reused = cached.solve(Eigen::Vector2d::Zero(), system, counting(residual, calls));
    // Only the two evaluations outside the products actually ran.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(reused.convergence_aid_events, std::vector<std::string>{"JFNKFailure"});
    // The fallback is an exact direct solve of a linear system, hence the tighter 1e-12.
    EXPECT_TRUE(reused.solution.isApprox(a.lu().solve(b), 1e-12));
}

TEST(Broyden, ConvergesFromOneFactorizationFreeJacobian) {
    const CubicChain chain(8);
    NewtonOptions options;
    options.enable_broyden = true;
    options.num_nodes = 8;
    NewtonRaphsonSolver<MockRuntimePolicy> solver(options);
    const NewtonResult result = solver.solve(Eigen::VectorXd::Zero(8), chain.system());
    ASSERT_TRUE(result.success()) << result.error_message;
    EXPECT_LT(chain.residual(result.solution).lpNorm<Eigen::Infinity>(), 1e-9);
    EXPECT_TRUE(result.broyden_active);
    // The mock is never factorized and no BroydenFallback is logged, so every step came from the
    // Broyden matrix.
    EXPECT_EQ(solver.linear_solver().factorize_calls, 0);
    EXPECT_EQ(std::count(result.convergence_aid_events.begin(), result.convergence_aid_events.end(),
                         "BroydenFallback"),
              0);
}

TEST(Broyden, LargeSystemsTakeDirectSteps) {
    const CubicChain chain(201);
    NewtonOptions options;
    options.enable_broyden = true;
    NewtonRaphsonSolver<MockRuntimePolicy> solver(options);
    const NewtonResult result = solver.solve(Eigen::VectorXd::Zero(201), chain.system());
    ASSERT_TRUE(result.success());
    EXPECT_TRUE(result.broyden_active);
    // At 201 unknowns, Broyden is reported active, yet each iteration factorizes once, so the
    // steps are direct.
    EXPECT_EQ(solver.linear_solver().factorize_calls, result.iterations);
}

TEST(Broyden, NonFiniteStepFallsBackToTheDirectStep) {
    // The assembled Jacobian carries a NaN, so the Broyden matrix does too; the policy
    // solves with the true matrix.
    const Eigen::Matrix2d a{{2.0, 1.0}, {1.0, 3.0}};
    const Eigen::Vector2d b(1.0, 2.0);
    auto system = [a, b](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
        f = a * x - b;
        J = to_sparse(a);
        J.coeffRef(0, 1) = std::numeric_limits<double>::quiet_NaN();
    };
    NewtonOptions options;
    options.enable_broyden = true;
    NewtonRaphsonSolver<ScriptedSolvePolicy> solver(options);
    // The scripted policy answers with whatever solve_with returns, here the exact solve with the
    // matrix that has no NaN.
    solver.linear_solver().solve_with = [a](const Eigen::VectorXd& rhs) -> Eigen::VectorXd {
        return a.lu().solve(rhs);
    };
    const NewtonResult result = solver.solve(Eigen::Vector2d::Zero(), system);
    ASSERT_TRUE(result.success());
    EXPECT_EQ(result.iterations, 2);
    // Both iterations log a fallback, and each one factorizes once.
    EXPECT_EQ(result.convergence_aid_events, (std::vector<std::string>{"BroydenFallback", "BroydenFallback"}));
    EXPECT_EQ(solver.linear_solver().factorize_calls, 2);
}

TEST(Anderson, AcceleratesADampedIteration) {
    // A fixed damping of 0.5 makes Newton converge linearly, the kind of iteration Anderson
    // mixing is for. On a linear problem the mixing recovers the solution from two steps.
    const LinearProblem linear;
    const CubicChain chain(20);
    struct AndersonCase {
        const char* name;
        NewtonSystemFunction system;
        std::function<Eigen::VectorXd(const Eigen::VectorXd&)> residual;
        Eigen::Index size;
        int mixed_iterations;  // 0: only required to halve the count
    };
    for (const auto& c :
         {AndersonCase{"linear", linear.system(), [&](const Eigen::VectorXd& x) { return linear.residual(x); }, 3, 3},
          {"cubic chain", chain.system(), [&](const Eigen::VectorXd& x) { return chain.residual(x); }, 20, 0}}) {
        NewtonOptions options;
        options.auto_damping = false;
        options.initial_damping = 0.5;
        options.max_iterations = 200;
        NewtonRaphsonSolver<SparseLUPolicy> plain(options);
        const NewtonResult slow = plain.solve(Eigen::VectorXd::Zero(c.size), c.system);
        ASSERT_TRUE(slow.success()) << c.name;

        options.enable_anderson = true;
        NewtonRaphsonSolver<SparseLUPolicy> mixed(options);
        const NewtonResult fast = mixed.solve(Eigen::VectorXd::Zero(c.size), c.system);
        ASSERT_TRUE(fast.success()) << c.name;
        EXPECT_TRUE(fast.anderson_active);
        EXPECT_LT(c.residual(fast.solution).lpNorm<Eigen::Infinity>(), 1e-9) << c.name;
        // Mixing must at least halve the iteration count of the run damped at 0.5.
        EXPECT_LT(2 * fast.iterations, slow.iterations) << c.name;
        if (c.mixed_iterations > 0) {
            EXPECT_EQ(fast.iterations, c.mixed_iterations) << c.name;
        }
    }
}

TEST(Anderson, KeepsNewtonConvergingOnSmoothProblems) {
    for (int depth : {1, 2, 5}) {
        NewtonOptions options;
        options.enable_anderson = true;
        options.anderson_depth = depth;
        NewtonRaphsonSolver<SparseLUPolicy> solver(options);
        // One solver runs both problems for each depth, so the chain is solved by a solver that
        // has already been used.
        const NewtonResult root = solver.solve(
            scalar(1.0), scalar_system([](double x) { return x * x - 2.0; }, [](double x) { return 2.0 * x; }));
        ASSERT_TRUE(root.success()) << depth;
        EXPECT_NEAR(root.solution[0], std::sqrt(2.0), 1e-12);

        const CubicChain chain(5);
        const NewtonResult chained = solver.solve(Eigen::VectorXd::Zero(5), chain.system());
        ASSERT_TRUE(chained.success()) << depth;
        EXPECT_LT(chain.residual(chained.solution).lpNorm<Eigen::Infinity>(), 1e-9);
    }
}

TEST(Anderson, MixesWithTheNewestDifferences) {
    // The iteration x -> x/2 + 1 (fixed point 2) seen through (x_old, x_new) pairs.
    NewtonOptions options;
    options.anderson_depth = 1;
    NewtonRaphsonSolver<SparseLUPolicy> solver(options);
    Eigen::VectorXd x = scalar(1.0);
    // The first pair only starts the history, so x is returned unchanged.
    solver.anderson_update(scalar(0.0), x);
    EXPECT_EQ(x[0], 1.0);
    // Secant through the two steps: g = 1 then 0.5 gives the fixed point exactly.
    x = scalar(1.5);
    solver.anderson_update(scalar(1.0), x);
    EXPECT_DOUBLE_EQ(x[0], 2.0);
    // With depth 1 the third call uses only the newest pair: steps 0.5 then 0.1 and iterates
    // 1.5 then 1.6 give 1.6 - (0.1 / -0.4) * 0.1.
    x = scalar(1.6);
    solver.anderson_update(scalar(1.5), x);
    EXPECT_DOUBLE_EQ(x[0], 1.625);
}

TEST(Anderson, DepthZeroLeavesIteratesAlone) {
    NewtonOptions options;
    options.anderson_depth = 0;
    NewtonRaphsonSolver<SparseLUPolicy> solver(options);
    // Depth 0 keeps no pairs, so none of the three calls moves x, whatever steps came before.
    for (double step : {1.0, 0.5, 0.25}) {
        Eigen::VectorXd x = scalar(step);
        solver.anderson_update(scalar(0.0), x);
        EXPECT_EQ(x[0], step);
    }
}
