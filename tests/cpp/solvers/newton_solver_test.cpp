/*
 * Tests of the Newton-Raphson solver on small systems, each built by a fixture helper as a
 * callback that fills the residual f and the Jacobian J at x. Each test constructs a solver with a
 * linear-solver policy and NewtonOptions, calls solve from a start point, then checks the status,
 * message, iteration count, history, per-variable convergence and convergence-aid events. The
 * policy is SparseLUPolicy for real factorizations, or a mock or scripted policy to force
 * analysis, solve or NaN failures. Together the tests cover convergence, the failure statuses,
 * limits on steps and history, size checks, and empty and round-off-bound systems.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "newton_test_support.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::newton_fixtures;

namespace {

using tarvex::testing::nan_value;

// F = x^2 - 2 with J = 2x: from 1 the iterates are 3/2, 17/12, 577/408, ..., and at 0 the Jacobian
// is exactly zero, which the singular test relies on.
NewtonSystemFunction square_minus_two() {
    return scalar_system([](double x) { return x * x - 2.0; }, [](double x) { return 2.0 * x; });
}

// Residual norms served in call order, with J = 1; x does not matter.
NewtonSystemFunction scripted_residuals(std::vector<double> norms) {
    // The counter sits behind a shared pointer so the non-mutable lambda can advance it, and every
    // copy of the resulting std::function advances the same count.
    auto calls = std::make_shared<std::size_t>(0);
    return [norms, calls](const Eigen::VectorXd&, Eigen::VectorXd& f, SparseMatrix& J) {
        // Past the end of the script the last norm repeats.
        const double value = norms[std::min(*calls, norms.size() - 1)];
        ++*calls;
        f = scalar(value);
        // With J = 1 the direct step is minus the residual, so a scripted value of 1 moves x by -1
        // each iteration.
        J = to_sparse(Eigen::MatrixXd::Identity(1, 1));
    };
}

}  // namespace

TEST(NewtonSolver, SquareRootOfTwoConvergesQuadratically) {
    // With one node the first unknown is a voltage, so the result also carries a weighted error
    // and per-variable convergence, checked at the end of the loop.
    for (int num_nodes : {0, 1}) {
        NewtonOptions options;
        options.num_nodes = num_nodes;
        NewtonRaphsonSolver<SparseLUPolicy> solver(options);
        const NewtonResult result = solver.solve(scalar(1.0), square_minus_two());

        ASSERT_TRUE(result.success()) << result.error_message;
        // Residuals 1, 1/4, 1/144, 6e-6, 4.5e-12: the fifth iteration starts below 1e-9.
        EXPECT_EQ(result.iterations, 5);
        // Iterates from 1 are 3/2, 17/12, 577/408 and 665857/470832; the last differs from sqrt(2)
        // by about 1.6e-12 relative to its size, hence the 1e-15 margin on the next one.
        EXPECT_NEAR(result.solution[0], std::sqrt(2.0), 1e-15);
        EXPECT_TRUE(result.error_message.empty());
        EXPECT_TRUE(result.convergence_aid_events.empty());
        EXPECT_EQ(result.history.final_status(), SolverStatus::Success);
        ASSERT_EQ(result.history.size(), 5u);
        // Newton on x^2 - 2 maps a residual f to f^2 / (4 (2 + f)).
        for (std::size_t k = 0; k + 1 < result.history.size(); ++k) {
            // The first residual is 1^2 - 2 = -1 but the norm drops the sign, so it is restored;
            // later iterates stay above sqrt(2) and their residuals are positive. Check: f = -1
            // gives 1 / (4 * 1) = 0.25.
            const double f = result.history.at(k).residual_norm * (k == 0 ? -1.0 : 1.0);
            EXPECT_NEAR(result.history.at(k + 1).residual_norm, f * f / (4.0 * (2.0 + f)),
                        1e-6 * result.history.at(k + 1).residual_norm + 1e-15);
            EXPECT_EQ(result.history.at(k).iteration, static_cast<int>(k));
            // Every iteration takes its full step, so no line search or damping intervened.
            EXPECT_EQ(result.history.at(k).damping, 1.0);
        }
        // The residual reported is the one at the start of the last iteration, before its step.
        EXPECT_EQ(result.final_residual, result.history.last().residual_norm);
        if (num_nodes == 1) {
            EXPECT_LE(result.final_weighted_error, 1.0);
            ASSERT_EQ(result.variable_convergence.size(), 1u);
            EXPECT_TRUE(result.variable_convergence.all_converged());
        }
    }
}

TEST(NewtonSolver, LinearProblemTakesOneStepAndOneCheck) {
    // LinearProblem has three unknowns; the first step lands on its solution and the second
    // iteration only confirms the residual.
    const LinearProblem problem;
    for (int num_nodes : {0, 2}) {
        NewtonOptions options;
        options.num_nodes = num_nodes;
        // Two nodes and one branch make row 2 a branch current, which is_voltage reports as false.
        options.num_branches = num_nodes == 0 ? 0 : 1;
        NewtonRaphsonSolver<SparseLUPolicy> solver(options);
        const NewtonResult result = solver.solve(Eigen::VectorXd::Zero(3), problem.system());
        ASSERT_TRUE(result.success());
        EXPECT_EQ(result.iterations, 2);
        EXPECT_TRUE(result.solution.isApprox(problem.exact(), 1e-12));
        if (num_nodes > 0) {
            EXPECT_EQ(result.variable_convergence.size(), 3u);
            EXPECT_FALSE(result.variable_convergence.at(2).is_voltage);
        }
    }
}

TEST(NewtonSolver, NoIterationsLeaveTheDecisionToTheInitialResidual) {
    NewtonOptions options;
    options.max_iterations = 0;
    NewtonRaphsonSolver<SparseLUPolicy> solver(options);

    // With no iterations allowed only the start residual decides: at the exact solution that is
    // success in zero iterations.
    const NewtonResult converged = solver.solve(LinearProblem().exact(), LinearProblem().system());
    EXPECT_EQ(converged.status, SolverStatus::Success);
    EXPECT_EQ(converged.iterations, 0);

    // From 1 the residual norm is |1 - 2| = 1, so the start is kept unchanged and no history entry
    // is written.
    const NewtonResult not_converged = solver.solve(scalar(1.0), square_minus_two());
    EXPECT_EQ(not_converged.status, SolverStatus::MaxIterationsReached);
    EXPECT_EQ(not_converged.error_message, "Max iterations reached");
    EXPECT_EQ(not_converged.iterations, 0);
    EXPECT_EQ(not_converged.final_residual, 1.0);
    EXPECT_EQ(not_converged.solution[0], 1.0);
    EXPECT_TRUE(not_converged.history.empty());
    EXPECT_EQ(not_converged.history.final_status(), SolverStatus::MaxIterationsReached);
}

TEST(NewtonSolver, MaxIterationsReportsTheResidualOfTheLastIterate) {
    NewtonOptions options;
    options.max_iterations = 3;
    NewtonRaphsonSolver<SparseLUPolicy> solver(options);
    // Three full steps from 1 give 3/2, 17/12 and 577/408.
    const NewtonResult result = solver.solve(scalar(1.0), square_minus_two());
    EXPECT_EQ(result.status, SolverStatus::MaxIterationsReached);
    EXPECT_EQ(result.error_message, "Max iterations reached");
    EXPECT_EQ(result.iterations, 3);
    // x3 = 577/408, the third Newton iterate from 1.
    const double x3 = 577.0 / 408.0;
    EXPECT_DOUBLE_EQ(result.solution[0], x3);
    // Unlike a success, which reports the residual before the last step, running out of iterations
    // reports the residual of the final iterate, about 6e-6.
    EXPECT_DOUBLE_EQ(result.final_residual, x3 * x3 - 2.0);
}

TEST(NewtonSolver, SingularJacobianStopsAtTheFirstIteration) {
    NewtonRaphsonSolver<SparseLUPolicy> solver;
    // At x = 0 the Jacobian 2x is zero, so the first factorization fails; x stays 0 and the
    // residual stays |0 - 2| = 2.
    const NewtonResult result = solver.solve(scalar(0.0), square_minus_two());
    EXPECT_EQ(result.status, SolverStatus::SingularMatrix);
    EXPECT_EQ(result.error_message, "Jacobian is singular");
    EXPECT_EQ(result.iterations, 1);
    EXPECT_EQ(result.solution[0], 0.0);
    EXPECT_EQ(result.final_residual, 2.0);
    EXPECT_EQ(result.history.final_status(), SolverStatus::SingularMatrix);
    EXPECT_TRUE(solver.linear_solver().singular);
}

TEST(NewtonSolver, PolicyFailuresBecomeNumericalErrors) {
    {
        NewtonRaphsonSolver<MockRuntimePolicy> solver;
        // A failed pattern analysis ends the solve before any factorization.
        solver.linear_solver().analyze_result = false;
        const NewtonResult result = solver.solve(scalar(1.0), square_minus_two());
        EXPECT_EQ(result.status, SolverStatus::NumericalError);
        EXPECT_EQ(result.error_message, "Jacobian pattern analysis failed");
        EXPECT_EQ(result.iterations, 1);
        EXPECT_EQ(solver.linear_solver().factorize_calls, 0);
    }
    {
        NewtonOptions options;
        // Without pattern reuse the policy is never asked to analyse, so a failing analysis cannot
        // stop the solve.
        options.reuse_jacobian_pattern = false;
        NewtonRaphsonSolver<MockRuntimePolicy> solver(options);
        solver.linear_solver().analyze_result = false;
        EXPECT_TRUE(solver.solve(scalar(1.0), square_minus_two()).success());
        EXPECT_EQ(solver.linear_solver().analyze_calls, 0);
    }
    {
        NewtonRaphsonSolver<MockRuntimePolicy> solver;
        // The policy's solve error text is passed through unchanged as the error message.
        solver.linear_solver().solve_error = "No active linear solver";
        const NewtonResult result = solver.solve(scalar(1.0), square_minus_two());
        EXPECT_EQ(result.status, SolverStatus::NumericalError);
        EXPECT_EQ(result.error_message, "No active linear solver");
        EXPECT_EQ(result.iterations, 1);
        EXPECT_EQ(result.history.final_status(), SolverStatus::NumericalError);
    }
}

TEST(NewtonSolver, PolicyIsAnalysedOncePerSolveAndToldWhetherKrylovWasAsked) {
    for (bool krylov : {false, true}) {
        NewtonOptions options;
        options.enable_newton_krylov = krylov;
        NewtonRaphsonSolver<MockRuntimePolicy> solver(options);
        // No residual callback, so Krylov steps are unavailable and the loop runs direct steps.
        const NewtonResult result = solver.solve(scalar(1.0), square_minus_two());
        ASSERT_TRUE(result.success());
        const MockRuntimePolicy& policy = solver.linear_solver();
        // The policy is reset and analysed once per solve but factorized once per iteration.
        EXPECT_EQ(policy.reset_calls, 1);
        // The Krylov option reaches the policy as its prefer-iterative flag even though no Krylov
        // step is taken.
        EXPECT_EQ(policy.last_prefer_iterative, krylov);
        EXPECT_EQ(policy.analyze_calls, 1);
        EXPECT_EQ(policy.factorize_calls, result.iterations);
        EXPECT_FALSE(result.newton_krylov_active);
        EXPECT_EQ(result.convergence_aid_events,
                  krylov ? std::vector<std::string>{"JFNKResidualUnavailable"} : std::vector<std::string>{});
    }
}

TEST(NewtonSolver, NonFiniteValuesNeverEndInSuccess) {
    // F = 1e-12 (x - 1) is already below residual_tol at x = 0; the step the policy returns
    // is NaN. A NaN step has no weighted error, so only the finiteness check stops it.
    {
        NewtonOptions options;
        options.num_nodes = 1;
        // One node makes the unknown a voltage so that weighted error is computed, the check this
        // case gets past.
        NewtonRaphsonSolver<ScriptedSolvePolicy> solver(options);
        solver.linear_solver().solve_with = [](const Eigen::VectorXd&) { return scalar(nan_value); };
        const NewtonResult result =
            solver.solve(scalar(0.0), scalar_system([](double x) { return 1e-12 * (x - 1.0); },
                                                    [](double) { return 1e-12; }));
        EXPECT_EQ(result.status, SolverStatus::NumericalError);
        EXPECT_EQ(result.error_message, "Newton step is not finite");
        EXPECT_EQ(result.iterations, 1);
        // The NaN step is never applied: the iterate stays at its start.
        EXPECT_EQ(result.solution[0], 0.0);
    }
    // sqrt(x) - 0.5: from 4 the full Newton step lands on x = -2, where F is NaN.
    auto root = scalar_system([](double x) { return std::sqrt(x) - 0.5; },
                              [](double x) { return 0.5 / std::sqrt(x); });
    struct RootCase {
        double x0;
        bool auto_damping;
        SolverStatus expected;
        int iterations;
    };
    // From 1.69 the line search refuses the NaN trial at -0.39 and the damping it returns
    // (0.75) stays in the domain; from 4 that damping still leaves it (x = -0.5).
    for (auto c : {RootCase{4.0, false, SolverStatus::NumericalError, 2},
                   {4.0, true, SolverStatus::NumericalError, 2},
                   {1.69, true, SolverStatus::Success, 0}}) {
        NewtonOptions options;
        options.auto_damping = c.auto_damping;
        NewtonRaphsonSolver<SparseLUPolicy> solver(options);
        const NewtonResult result = solver.solve(scalar(c.x0), root);
        EXPECT_EQ(result.status, c.expected) << c.x0;
        if (c.expected == SolverStatus::NumericalError) {
            EXPECT_EQ(result.error_message, "Residual is not finite");
            EXPECT_EQ(result.iterations, c.iterations);
            EXPECT_FALSE(result.overflow.found());
        } else {
            EXPECT_NEAR(result.solution[0], 0.25, 1e-12);
            EXPECT_EQ(result.line_search_backtracks, 1);
            EXPECT_EQ(result.convergence_aid_events, std::vector<std::string>{"LineSearch"});
        }
    }
    {
        NewtonOptions options;
        options.max_iterations = 0;
        NewtonRaphsonSolver<SparseLUPolicy> solver(options);
        const NewtonResult result = solver.solve(scalar(-1.0), root);
        EXPECT_EQ(result.status, SolverStatus::NumericalError);
        EXPECT_EQ(result.error_message, "Residual is not finite");
        EXPECT_EQ(result.iterations, 0);
    }
}

// A diagonal linear system g_k x_k = b_k; its solution overflows a double where b_k / g_k
// passes 1.8e308, and its residual where g_k x_k does at the start point.
TEST(NewtonSolver, OverflowNamesTheRowBeyondTheRangeOfDoubles) {
    // Each case pairs the diagonal g and right-hand side b with the overflow expected, or a
    // default NumericOverflow for none.
    struct Case {
        const char* what;
        Eigen::Vector3d g;
        Eigen::Vector3d b;
        Eigen::Vector3d x0;
        NumericOverflow expected;
    };
    const double huge = 1e300;
    // Traced: row 1 needs 1e300 / 1e-10 = 1e310; in the second case rows 0 and 2 need 1e309 and
    // 1e310, and row 2 is named as the larger; in the third, 1e300 * 1e10 at the start already
    // overflows row 2's residual; the finite case needs 1e290 / 1e-10 = 1e300.
    const std::vector<Case> cases = {
        {"solution of row 1", {1.0, 1e-10, 1.0}, {1.0, huge, 1.0}, Eigen::Vector3d::Zero(), {1, false}},
        {"largest of two overflowing rows", {1e-9, 1.0, 1e-10}, {huge, 1.0, huge}, Eigen::Vector3d::Zero(), {2, false}},
        {"residual of row 2", {1.0, 1.0, 1e300}, {1.0, 1.0, 1.0}, {0.0, 0.0, 1e10}, {2, true}},
        // A nearly singular row overflows for any right-hand side: the matrix, not the range.
        {"singular, not an overflow", {1.0, 1.0, 1e-320}, {1.0, 1.0, 1.0}, Eigen::Vector3d::Zero(), {}},
        {"finite", {1.0, 1e-10, 1.0}, {1.0, 1e290, 1.0}, Eigen::Vector3d::Zero(), {}},
    };
    for (const Case& c : cases) {
        NewtonOptions options;
        options.num_nodes = 3;
        NewtonRaphsonSolver<SparseLUPolicy> solver(options);
        const NewtonResult result = solver.solve(c.x0, [&](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
            f = c.g.cwiseProduct(x) - c.b;
            J.resize(3, 3);
            // setZero empties the matrix so insert builds a fresh diagonal pattern on every
            // callback.
            J.setZero();
            for (int k = 0; k < 3; ++k) {
                J.insert(k, k) = c.g[k];
            }
            J.makeCompressed();
        });
        EXPECT_EQ(result.overflow.row, c.expected.row) << c.what;
        EXPECT_EQ(result.overflow.in_residual, c.expected.in_residual) << c.what;
        if (c.expected.found()) {
            EXPECT_EQ(result.status, SolverStatus::NumericalError) << c.what;
        } else if (c.what == std::string("finite")) {
            EXPECT_TRUE(result.success()) << c.what;
            EXPECT_DOUBLE_EQ(result.solution[1], 1e300) << c.what;
        }
    }
}

TEST(NewtonSolver, ConstantResidualStallsUnlessClampedOrUntracked) {
    // F = 1 with J = 1: every step is -1 and the residual never moves.
    auto constant = scalar_system([](double) { return 1.0; }, [](double) { return 1.0; });
    struct StallCase {
        const char* name;
        bool track_history;
        bool limiting;
        SolverStatus expected;
        int iterations;
    };
    // With a window of 3 the tracked run stalls after three iterations at x = -3; untracked and
    // clamped runs go to the iteration limit instead.
    for (auto c : {StallCase{"tracked", true, false, SolverStatus::ConvergenceStall, 3},
                   {"untracked", false, false, SolverStatus::MaxIterationsReached, 20},
                   {"clamped", true, true, SolverStatus::MaxIterationsReached, 20}}) {
        NewtonOptions options;
        options.max_iterations = 20;
        options.enable_stall_detection = true;
        options.stall_window = 3;
        options.track_history = c.track_history;
        options.enable_limiting = c.limiting;
        // The clamp applies to voltage rows, so the single unknown is made a node; its steps of -1
        // are cut to the 0.5 step limit.
        options.num_nodes = c.limiting ? 1 : 0;
        options.max_voltage_step = 0.5;
        NewtonRaphsonSolver<SparseLUPolicy> solver(options);
        const NewtonResult result = solver.solve(scalar(0.0), constant);
        EXPECT_EQ(result.status, c.expected) << c.name;
        EXPECT_EQ(result.iterations, c.iterations) << c.name;
        if (c.expected == SolverStatus::ConvergenceStall) {
            EXPECT_EQ(result.error_message, "Convergence stalled");
            EXPECT_EQ(result.solution[0], -3.0);
        }
    }
}

TEST(NewtonSolver, StallWindowOfZeroNeverFires) {
    NewtonOptions options;
    options.max_iterations = 5;
    options.enable_stall_detection = true;
    // A window of zero disables stall detection, so the constant residual runs to the limit of 5
    // iterations.
    options.stall_window = 0;
    NewtonRaphsonSolver<SparseLUPolicy> solver(options);
    const NewtonResult result =
        solver.solve(scalar(0.0), scalar_system([](double) { return 1.0; }, [](double) { return 1.0; }));
    EXPECT_EQ(result.status, SolverStatus::MaxIterationsReached);
}

TEST(NewtonSolver, DivergenceNeedsFourIterationsOfHistory) {
    NewtonOptions options;
    options.auto_damping = false;
    options.max_iterations = 6;
    {
        NewtonRaphsonSolver<SparseLUPolicy> solver(options);
        // Four flat residuals then a jump to 2e6: divergence is declared at the fifth evaluation,
        // on the iterate x = -4 that produced it.
        const NewtonResult result = solver.solve(scalar(0.0), scripted_residuals({1, 1, 1, 1, 2e6}));
        EXPECT_EQ(result.status, SolverStatus::Diverging);
        EXPECT_EQ(result.error_message, "Newton iteration diverging");
        EXPECT_EQ(result.iterations, 5);
        EXPECT_EQ(result.final_residual, 2e6);
        // The iterate whose residual diverged: four steps of -1.
        EXPECT_EQ(result.solution[0], -4.0);
    }
    {
        NewtonRaphsonSolver<SparseLUPolicy> solver(options);
        // With only three flat residuals before the jump there is too little history, and the run
        // ends at the limit of six iterations.
        const NewtonResult result = solver.solve(scalar(0.0), scripted_residuals({1, 1, 1, 2e6}));
        EXPECT_EQ(result.status, SolverStatus::MaxIterationsReached);
    }
}

TEST(NewtonSolver, HistoryKeepsTheFirstHundredIterations) {
    NewtonOptions options;
    options.max_iterations = 150;
    NewtonRaphsonSolver<SparseLUPolicy> solver(options);
    const NewtonResult result =
        solver.solve(scalar(0.0), scalar_system([](double) { return 1.0; }, [](double) { return 1.0; }));
    EXPECT_EQ(result.status, SolverStatus::MaxIterationsReached);
    EXPECT_EQ(result.iterations, 150);
    // The run lasts 150 iterations but the history keeps only the first 100, numbered 0 to 99.
    ASSERT_EQ(result.history.size(), 100u);
    EXPECT_EQ(result.history.at(0).iteration, 0);
    EXPECT_EQ(result.history.last().iteration, 99);
}

TEST(NewtonSolver, LimitingClampsEachRowKind) {
    // F = x - target: the first step is the target itself, clamped per row kind.
    const Eigen::Vector2d target(12.0, -30.0);
    NewtonOptions options;
    options.enable_limiting = true;
    options.num_nodes = 1;
    options.num_branches = 1;
    options.max_iterations = 1;
    options.auto_damping = false;
    NewtonRaphsonSolver<SparseLUPolicy> solver(options);
    auto system = dense_system([target](const Eigen::VectorXd& x) -> Eigen::VectorXd { return x - target; },
                               [](const Eigen::VectorXd&) -> Eigen::MatrixXd { return Eigen::Matrix2d::Identity(); });

    const NewtonResult one_step = solver.solve(Eigen::Vector2d::Zero(), system);
    // The node row is clamped to 5 and the branch row to 10, in the direction of the target.
    EXPECT_EQ(one_step.solution, Eigen::Vector2d(5.0, -10.0));
    EXPECT_EQ(one_step.variable_convergence.at(0).delta, 5.0);
    EXPECT_EQ(one_step.variable_convergence.at(1).delta, -10.0);
    // The branch row gives the reported weighted error: its delta of 10 over 1e-12 plus 1e-3 times
    // its value of 10, about 1000.
    EXPECT_DOUBLE_EQ(one_step.final_weighted_error, 10.0 / (1e-12 + 1e-3 * 10.0));

    options.max_iterations = 50;
    solver.set_options(options);
    const NewtonResult converged = solver.solve(Eigen::Vector2d::Zero(), system);
    ASSERT_TRUE(converged.success());
    // Three clamped branch steps of 10 reach -30; the fourth iteration checks.
    EXPECT_EQ(converged.iterations, 4);
    EXPECT_TRUE(converged.solution.isApprox(target));
}

TEST(NewtonSolver, CallbacksMustKeepTheSystemSize) {
    NewtonRaphsonSolver<SparseLUPolicy> solver;
    // Both callbacks break the two-unknown size, one in f and one in J, and each raises its own
    // invalid_argument message.
    auto short_residual = [](const Eigen::VectorXd&, Eigen::VectorXd& f, SparseMatrix& J) {
        f = Eigen::VectorXd::Zero(1);
        J = to_sparse(Eigen::Matrix2d::Identity());
    };
    auto short_jacobian = [](const Eigen::VectorXd&, Eigen::VectorXd& f, SparseMatrix& J) {
        f = Eigen::VectorXd::Ones(2);
        J = to_sparse(Eigen::MatrixXd::Identity(1, 1));
    };
    try {
        solver.solve(Eigen::Vector2d::Zero(), short_residual);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Residual size does not match the number of unknowns");
    }
    try {
        solver.solve(Eigen::Vector2d::Zero(), short_jacobian);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Jacobian size does not match the number of unknowns");
    }
    // An empty std::function throws bad_function_call when the solver calls it.
    EXPECT_THROW(solver.solve(Eigen::Vector2d::Zero(), NewtonSystemFunction{}), std::bad_function_call);
}

TEST(NewtonSolver, SolvesAreIndependent) {
    NewtonOptions options;
    options.enable_trust_region = true;
    options.enable_anderson = true;
    // Trust region and Anderson options keep state inside a solve; the identical second result
    // shows none of it carries into the next solve.
    NewtonRaphsonSolver<SparseLUPolicy> solver(options);
    const NewtonResult first = solver.solve(scalar(1.0), square_minus_two());
    const NewtonResult second = solver.solve(scalar(1.0), square_minus_two());
    ASSERT_TRUE(first.success());
    EXPECT_EQ(first.solution, second.solution);
    EXPECT_EQ(first.iterations, second.iterations);
    EXPECT_EQ(first.trust_radius_expansions, second.trust_radius_expansions);
}

TEST(NewtonSolver, SystemWithoutUnknownsSucceedsAtOnce) {
    const NewtonSystemFunction empty = [](const Eigen::VectorXd&, Eigen::VectorXd& f, SparseMatrix& J) {
        f.resize(0);
        J.resize(0, 0);
    };
    const NewtonResidualFunction empty_residual = [](const Eigen::VectorXd&, Eigen::VectorXd& f) { f.resize(0); };
    struct EmptyCase {
        const char* name;
        bool broyden;
        bool krylov;
        bool anderson;
    };
    // Each acceleration option is exercised on the empty system, which succeeds after one
    // iteration with a residual of 0.
    for (auto c : {EmptyCase{"plain", false, false, false}, {"broyden", true, false, false},
                   {"krylov", false, true, false}, {"anderson", false, false, true}}) {
        NewtonOptions options;
        options.enable_broyden = c.broyden;
        options.enable_newton_krylov = c.krylov;
        options.enable_anderson = c.anderson;
        NewtonRaphsonSolver<SparseLUPolicy> solver(options);
        const NewtonResult result = solver.solve(Eigen::VectorXd(), empty, empty_residual);
        EXPECT_TRUE(result.success()) << c.name;
        EXPECT_EQ(result.iterations, 1) << c.name;
        EXPECT_EQ(result.final_residual, 0.0) << c.name;
    }
    // The policy itself accepts a 0 by 0 factorization and returns an empty solution.
    SparseLUPolicy policy;
    ASSERT_TRUE(policy.factorize(SparseMatrix(0, 0)));
    const LinearSolveResult solved = policy.solve(Eigen::VectorXd());
    ASSERT_TRUE(solved.ok());
    EXPECT_EQ(solved.solution->size(), 0);
}

TEST(NewtonSolver, RoundOffExcusesNoPotential) {
    // A capacitor's companion of 7e8 S (200 V held) between two nodes that only a conductance g
    // each ties to ground, 100 nA flowing in: summed, the rows fix the pair's common potential
    // at 100 nA / g, against the round-off of terms near 1e11 A. Started 80 V off it, the
    // residual is round-off in every row at once, and Newton's steps move the pair by volts:
    // only where they have brought it to its potential is it solved.
    constexpr double companion = 7e8;
    constexpr double held = 200.0;
    constexpr double inflow = 1e-7;
    // For g = 2e-7 the common potential is 1e-7 / 2e-7 = 0.5 V, so the nodes should settle at
    // 100.25 and -99.75 V; for g = 1e-4 it is 1e-3 V.
    for (const double g : {2e-7, 1e-6, 1e-5, 1e-4}) {
        auto system = dense_system(
            [g](const Eigen::VectorXd& x) -> Eigen::VectorXd {
                const double current = companion * (x[0] - x[1] - held);
                return Eigen::Vector2d(current + g * x[0] - inflow, -current + g * x[1]);
            },
            [g](const Eigen::VectorXd&) -> Eigen::MatrixXd {
                return (Eigen::Matrix2d() << companion + g, -companion, -companion, companion + g).finished();
            });
        NewtonOptions options;
        options.enable_limiting = true;
        options.num_nodes = 2;
        NewtonRaphsonSolver<SparseLUPolicy> solver(options);
        // The start differs by exactly the held 200 V, so the companion current is zero and only g
        // times each node voltage remains, tiny residuals from a point volts away from the answer.
        const NewtonResult result = solver.solve(Eigen::Vector2d(150.0, -50.0), system);
        ASSERT_TRUE(result.success()) << g;
        const double common = inflow / g;
        const Eigen::Vector2d exact(0.5 * (common + held), 0.5 * (common - held));
        for (int node = 0; node < 2; ++node) {
            EXPECT_NEAR(result.solution[node], exact[node], 1e-3 * std::abs(exact[node])) << g;
        }
    }
}
