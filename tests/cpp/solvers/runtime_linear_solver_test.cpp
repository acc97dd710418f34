/*
 * Builds a RuntimeLinearSolver from a LinearSolverStackConfig and checks its observable behaviour.
 * One part covers how it fits the requested kind lists to a matrix: size, stored diagonal,
 * symmetry, the iterative preference and auto-selection. Another follows the analyze, factorize
 * and solve sequence through fallback, the resolved lists, the active kind and the telemetry
 * counters. Further tests check the factorisation generation and the promise made by
 * factorize_next_as_analysed. The file ends with what harden_linear_solver_config sets or keeps,
 * the status names and the built-in backend capabilities.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "linear_test_matrices.hpp"
#include "tarvex/solvers/linear/backend_capabilities.hpp"
#include "tarvex/solvers/linear/runtime_linear_solver.hpp"
#include "tarvex/solvers/solver_status.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::testing;
using Kind = LinearSolverKind;
using Kinds = std::vector<Kind>;
using Preconditioner = IterativeSolverConfig::PreconditionerKind;

namespace {

// A non-symmetric n x n matrix; the diagonal entry of row zero_row is stored as 0 when
// zero_row >= 0.
SparseMatrix convection(int n, int zero_row = -1) {
    // Row i holds 3 on the diagonal, -1 to its left and -0.5 to its right, so off-diagonal
    // magnitudes sum to at most 1.5 and every row with a nonzero diagonal is diagonally dominant.
    std::vector<Eigen::Triplet<double>> entries;
    for (int i = 0; i < n; ++i) {
        entries.emplace_back(i, i, i == zero_row ? 0.0 : 3.0);
        // The sub- and super-diagonal values differ, so the matrix is never symmetric; the fitting
        // tests rely on this to see CG dropped.
        if (i > 0) entries.emplace_back(i, i - 1, -1.0);
        if (i + 1 < n) entries.emplace_back(i, i + 1, -0.5);
    }
    // For n = 3 this is [[3, -0.5, 0], [-1, 3, -0.5], [0, -1, 3]], with 3n - 2 = 7 stored entries.
    return from_triplets(n, entries);
}

// A large matrix with no diagonal entry stored at all: a missing diagonal is not a zero one.
SparseMatrix off_diagonal_only(int n) {
    std::vector<Eigen::Triplet<double>> entries;
    for (int i = 0; i < n; ++i) {
        // Column i holds a single 1 in row i + 1, and the last column wraps to row 0: a cyclic
        // permutation with n entries, none on the diagonal when n > 1. With n = 1 the single entry
        // lands on (0, 0).
        entries.emplace_back((i + 1) % n, i, 1.0);
    }
    return from_triplets(n, entries);
}

// One fitting scenario. resolve_order is given the requested list and the matrix under the stated
// auto_select and preference, and the fitted list must equal expected exactly, order and
// duplicates included.
struct FitCase {
    const char* name;
    Kinds requested;
    const SparseMatrix* matrix;
    bool auto_select;
    bool prefer_iterative;
    Kinds expected;
};

}  // namespace

// Before any factorisation there is no active kind, so solve reports an error and the solve is not
// counted in telemetry.
TEST(RuntimeLinearSolver, DefaultsUseSparseLUAndNeedAFactorisation) {
    RuntimeLinearSolver solver;
    const LinearSolveResult early = solver.solve(Eigen::VectorXd::Ones(3));
    EXPECT_EQ(early.error, "No active linear solver");
    EXPECT_EQ(solver.telemetry().total_solve_calls, 0);

    const SparseMatrix a = convection(3);
    ASSERT_TRUE(solver.factorize(a));
    // A default-constructed solver resolves both its order and its fallback to SparseLU alone.
    EXPECT_EQ(solver.resolved_order(), Kinds{Kind::SparseLU});
    EXPECT_EQ(solver.resolved_fallback(), Kinds{Kind::SparseLU});
    EXPECT_EQ(solver.active_kind(), Kind::SparseLU);
}

// With size_threshold 1200, the 1500-unknown matrices count as large and the 50-unknown one as
// small.
TEST(RuntimeLinearSolver, KindListsFittedToMatrix) {
    const SparseMatrix large = convection(1500);
    const SparseMatrix large_zero_diag = convection(1500, 700);
    const SparseMatrix large_no_diag = off_diagonal_only(1500);
    const SparseMatrix small = convection(50);
    const SparseMatrix spd = shifted_laplacian(6, 1.0);
    const Kinds all{Kind::SparseLU, Kind::EnhancedSparseLU, Kind::KLU, Kind::GMRES, Kind::BiCGSTAB, Kind::CG};
    // Auto-selection moves one kind to the front and keeps the rest in their order. On a large
    // matrix with a usable diagonal that is the first iterative kind; on a small one, or one with
    // a stored zero diagonal, it is the first direct kind. For example, {KLU, SparseLU, BiCGSTAB,
    // GMRES} on the large matrix becomes {BiCGSTAB, KLU, SparseLU, GMRES}. Preferring iterative
    // kinds drops the direct ones unless nothing would remain, and CG is dropped for non-symmetric
    // matrices.
    const FitCase cases[] = {
        {"large, diagonal fine: iterative first", {Kind::KLU, Kind::GMRES}, &large, true, false, {Kind::GMRES, Kind::KLU}},
        {"large, one stored zero diagonal: direct first", {Kind::KLU, Kind::GMRES}, &large_zero_diag, true, false,
         {Kind::KLU, Kind::GMRES}},
        {"large, no diagonal stored", {Kind::KLU, Kind::GMRES}, &large_no_diag, true, false, {Kind::GMRES, Kind::KLU}},
        {"small: first direct moves up", {Kind::GMRES, Kind::BiCGSTAB, Kind::KLU, Kind::SparseLU}, &small, true, false,
         {Kind::KLU, Kind::GMRES, Kind::BiCGSTAB, Kind::SparseLU}},
        {"large: only the first iterative moves", {Kind::KLU, Kind::SparseLU, Kind::BiCGSTAB, Kind::GMRES}, &large,
         true, false, {Kind::BiCGSTAB, Kind::KLU, Kind::SparseLU, Kind::GMRES}},
        {"duplicates stay", {Kind::KLU, Kind::GMRES, Kind::KLU}, &large, true, false, {Kind::GMRES, Kind::KLU, Kind::KLU}},
        {"prefer iterative keeps a direct-only list", {Kind::SparseLU}, &small, true, true, {Kind::SparseLU}},
        {"prefer iterative keeps iterative kinds", {Kind::KLU, Kind::GMRES, Kind::SparseLU, Kind::BiCGSTAB}, &small,
         true, true, {Kind::GMRES, Kind::BiCGSTAB}},
        {"non-symmetric drops CG", {Kind::CG}, &small, true, false, {}},
        {"CG kept for a symmetric positive-definite matrix", {Kind::CG, Kind::KLU}, &spd, true, false,
         {Kind::KLU, Kind::CG}},
        {"empty stays empty", {}, &small, true, false, {}},
        {"without auto-selection only CG is dropped", {Kind::GMRES, Kind::CG, Kind::KLU}, &small, false, true,
         {Kind::GMRES, Kind::KLU}},
        {"every kind, small non-symmetric", all, &small, true, false,
         {Kind::SparseLU, Kind::EnhancedSparseLU, Kind::KLU, Kind::GMRES, Kind::BiCGSTAB}},
    };
    for (const FitCase& c : cases) {
        LinearSolverStackConfig config;
        config.size_threshold = 1200;
        config.auto_select = c.auto_select;
        RuntimeLinearSolver solver(config);
        solver.reset_selection(c.prefer_iterative);
        // The output list starts non-empty, so the cases show that resolve_order replaces its
        // contents rather than appending to them.
        Kinds fitted{Kind::SparseLU};
        solver.resolve_order(*c.matrix, c.requested, fitted);
        EXPECT_EQ(fitted, c.expected) << c.name;
    }
}

// Newton analyses once per solve, so one solver sees the preference and the matrix size
// change between analyses: its lists follow them, and a new configuration.
TEST(RuntimeLinearSolver, AnalysisFitsListsToPreferenceSizeAndConfiguration) {
    // Each analysis fits the fallback list by the same rules as the order: on the large matrix
    // {SparseLU, BiCGSTAB} becomes {BiCGSTAB, SparseLU}, and with the preference set both lists
    // keep only their iterative kinds.
    const SparseMatrix large = convection(1500);
    const SparseMatrix small = convection(50);
    LinearSolverStackConfig config;
    config.size_threshold = 1200;
    config.order = {Kind::KLU, Kind::GMRES};
    config.fallback_order = {Kind::SparseLU, Kind::BiCGSTAB};
    RuntimeLinearSolver solver(config);
    struct Analysis {
        const char* name;
        const SparseMatrix* matrix;
        bool prefer_iterative;
        Kinds order;
        Kinds fallback;
    };
    const Analysis analyses[] = {
        {"small", &small, false, {Kind::KLU, Kind::GMRES}, {Kind::SparseLU, Kind::BiCGSTAB}},
        {"small, iterative preferred", &small, true, {Kind::GMRES}, {Kind::BiCGSTAB}},
        {"large", &large, false, {Kind::GMRES, Kind::KLU}, {Kind::BiCGSTAB, Kind::SparseLU}},
        {"small again", &small, false, {Kind::KLU, Kind::GMRES}, {Kind::SparseLU, Kind::BiCGSTAB}},
    };
    for (const Analysis& a : analyses) {
        // The preference is set before each analysis, since the lists are fitted at analysis time.
        solver.reset_selection(a.prefer_iterative);
        ASSERT_TRUE(solver.analyze(*a.matrix)) << a.name;
        EXPECT_EQ(solver.resolved_order(), a.order) << a.name;
        EXPECT_EQ(solver.resolved_fallback(), a.fallback) << a.name;
    }
    config.order = {Kind::SparseLU};
    config.fallback_order = {};
    // A new configuration replaces both lists; the next analysis resolves them afresh.
    solver.set_config(config);
    ASSERT_TRUE(solver.analyze(small));
    EXPECT_EQ(solver.resolved_order(), Kinds{Kind::SparseLU});
    // An empty fallback_order resolves to the fitted order, here {SparseLU}, as with the defaults.
    EXPECT_EQ(solver.resolved_fallback(), Kinds{Kind::SparseLU});
}

TEST(RuntimeLinearSolver, StoredEntryThresholdCountsAsLarge) {
    const SparseMatrix a = convection(100);
    LinearSolverStackConfig config;
    // convection(100) stores 100 + 99 + 99 = 298 entries. A threshold equal to that count already
    // makes the matrix large, so GMRES moves ahead of KLU.
    config.nnz_threshold = static_cast<int>(a.nonZeros());
    RuntimeLinearSolver solver(config);
    Kinds fitted;
    solver.resolve_order(a, {Kind::KLU, Kind::GMRES}, fitted);
    EXPECT_EQ(fitted, (Kinds{Kind::GMRES, Kind::KLU}));
    // At 299 the matrix falls below the threshold and KLU, the first direct kind, leads again.
    config.nnz_threshold += 1;
    solver.set_config(config);
    solver.resolve_order(a, {Kind::GMRES, Kind::KLU}, fitted);
    EXPECT_EQ(fitted, (Kinds{Kind::KLU, Kind::GMRES}));
}

// The matrix is held by value because several cases build theirs inline.
struct CGCase {
    const char* name;
    SparseMatrix matrix;
    bool scaling;
    Preconditioner preconditioner;
    bool eligible;
};

// CG is eligible only for a symmetric positive-definite matrix, with scaling off and a Jacobi or
// no preconditioner. A 0 x 0 matrix passes.
TEST(RuntimeLinearSolver, CGEligibility) {
    const SparseMatrix spd = shifted_laplacian(5, 0.5);
    // symmetric but indefinite: the shift pushes the smallest eigenvalue below zero
    const SparseMatrix indefinite = shifted_laplacian(5, -2.0);
    SparseMatrix slightly_skewed = spd;
    // A single 1e-6 change to one off-diagonal entry already makes the matrix unsymmetric enough
    // to exclude CG.
    slightly_skewed.coeffRef(0, 1) += 1e-6;
    const CGCase cases[] = {
        {"symmetric positive definite", spd, false, Preconditioner::Jacobi, true},
        {"no preconditioner", spd, false, Preconditioner::None, true},
        {"scaling on", spd, true, Preconditioner::Jacobi, false},
        {"ILUT preconditioner", spd, false, Preconditioner::ILUT, false},
        {"ILU0 preconditioner", spd, false, Preconditioner::ILU0, false},
        {"indefinite", indefinite, false, Preconditioner::Jacobi, false},
        {"not symmetric", slightly_skewed, false, Preconditioner::Jacobi, false},
        {"non-symmetric", convection(10), false, Preconditioner::Jacobi, false},
        {"no unknowns", SparseMatrix(0, 0), false, Preconditioner::Jacobi, true},
    };
    for (const CGCase& c : cases) {
        LinearSolverStackConfig config;
        config.iterative_config.enable_scaling = c.scaling;
        config.iterative_config.preconditioner = c.preconditioner;
        EXPECT_EQ(RuntimeLinearSolver(config).cg_eligible(c.matrix), c.eligible) << c.name;
    }
}

// A system without unknowns goes through analyze, factorize and solve on a CG-only stack and
// yields a solution of size 0.
TEST(RuntimeLinearSolver, CGStackSolvesASystemWithoutUnknowns) {
    LinearSolverStackConfig config;
    config.order = {Kind::CG};
    RuntimeLinearSolver solver(config);
    const SparseMatrix empty(0, 0);
    ASSERT_TRUE(solver.analyze(empty));
    ASSERT_TRUE(solver.factorize(empty));
    const LinearSolveResult result = solver.solve(Eigen::VectorXd(0));
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.solution->size(), 0);
}

// The only requested kind is fitted out for this non-symmetric matrix. The analysis therefore
// fails before any backend is called, and no analysis is counted.
TEST(RuntimeLinearSolver, IneligibleCGLeavesNothingToAnalyze) {
    LinearSolverStackConfig config;
    config.order = {Kind::CG};
    RuntimeLinearSolver solver(config);
    const SparseMatrix a = convection(20);
    EXPECT_FALSE(solver.analyze(a));
    EXPECT_TRUE(solver.resolved_order().empty());
    EXPECT_EQ(solver.telemetry().total_analyze_calls, 0);
    // the fallback list (order again, fitted) is empty as well, so factorize fails too
    EXPECT_FALSE(solver.factorize(a));
}

// auto_select is off, so GMRES stays first on this small matrix.
TEST(RuntimeLinearSolver, AnalyzeTriesKindsInTurn) {
    LinearSolverStackConfig config;
    config.order = {Kind::GMRES, Kind::SparseLU};
    config.auto_select = false;
    // GMRES's analysis does not succeed with this preconditioner, so SparseLU is tried next and
    // becomes active; both attempts are counted.
    config.iterative_config.preconditioner = Preconditioner::AMG;
    RuntimeLinearSolver solver(config);
    ASSERT_TRUE(solver.analyze(convection(10)));
    EXPECT_EQ(solver.telemetry().total_analyze_calls, 2);
    EXPECT_EQ(solver.active_kind(), Kind::SparseLU);
    // The total analysis time accumulates every attempt, so it is never below the time of the last
    // one.
    EXPECT_GE(solver.telemetry().total_analyze_time_seconds, solver.telemetry().last_analyze_time_seconds);
}

TEST(RuntimeLinearSolver, StarvedGMRESFallsBackToSparseLU) {
    const SparseMatrix a = shifted_laplacian(30, 0.5);
    const Eigen::VectorXd expected = known_solution(a.rows());
    LinearSolverStackConfig config;
    config.order = {Kind::GMRES};
    config.fallback_order = {Kind::SparseLU};
    // Two iterations cannot reach the tolerance on this system, so GMRES's solve fails and the
    // fallback list takes over.
    config.iterative_config.max_iterations = 2;
    RuntimeLinearSolver solver(config);
    ASSERT_TRUE(solver.factorize(a));
    ASSERT_EQ(solver.active_kind(), Kind::GMRES);

    // The failed GMRES solve factors the fallback SparseLU with the matrix given to factorize
    // earlier, and solves with it within the same call.
    const LinearSolveResult result = solver.solve(a * expected);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_LT(relative_error(*result.solution, expected), 1e-12);
    const LinearSolverTelemetry& t = solver.telemetry();
    EXPECT_EQ(t.total_fallbacks, 1);
    // Two factorisations and two solves: GMRES and SparseLU one each. The two iterations are all
    // GMRES's, and SparseLU reports no preconditioner.
    EXPECT_EQ(t.total_factorize_calls, 2);
    EXPECT_EQ(t.total_solve_calls, 2);
    EXPECT_EQ(t.total_iterations, 2);
    EXPECT_EQ(t.last_solver, Kind::SparseLU);
    EXPECT_FALSE(t.last_preconditioner.has_value());
    EXPECT_EQ(solver.active_kind(), Kind::SparseLU);

    // later solves use the new active kind without another fallback
    ASSERT_TRUE(solver.solve(a * expected).ok());
    // Once SparseLU is active it answers directly, with no further fallback.
    EXPECT_EQ(solver.telemetry().total_solve_calls, 3);
    EXPECT_EQ(solver.telemetry().total_fallbacks, 1);
}

// A Newton solve factors the same Jacobian again and again between changes of its values:
// each such call is counted, and every solve answers for the matrix last given.
TEST(RuntimeLinearSolver, RepeatedFactorizationsSolveTheMatrixLastGiven) {
    // Both matrices are built by shifted_laplacian(8, ...) with different shifts; the loop repeats
    // each one to see repeated factorisations of one matrix.
    const SparseMatrix a = shifted_laplacian(8, 0.5);
    const SparseMatrix b = shifted_laplacian(8, 3.0);
    const Eigen::VectorXd expected = known_solution(a.rows());
    LinearSolverStackConfig config;
    config.order = {Kind::KLU};
    config.fallback_order = {Kind::SparseLU};
    RuntimeLinearSolver solver(config);
    int calls = 0;
    for (const SparseMatrix* matrix : {&a, &a, &b, &b, &a, &a}) {
        ASSERT_TRUE(solver.factorize(*matrix));
        ++calls;
        Eigen::VectorXd x;
        // This overload writes the solution into x and returns the status.
        ASSERT_TRUE(solver.solve(*matrix * expected, x).ok());
        EXPECT_LT(relative_error(x, expected), 1e-12) << "factorisation " << calls;
    }
    // Every factorize call is counted, repeats included, and KLU never needs its fallback.
    EXPECT_EQ(solver.telemetry().total_factorize_calls, calls);
    EXPECT_EQ(solver.active_kind(), Kind::KLU);
}

// A factorisation vouched for as of the matrix just analysed is the plain one: the same
// verdicts, counts, active kind and solution bits, whether the matrix is the one held, a
// new value set, a new pattern or singular, with or without a solve in between. A promise
// that does not fit (another matrix object, or no analysis since the last factorisation)
// is not taken.
TEST(RuntimeLinearSolver, FactorisationAfterAnalysisVouchedForIsThePlainOne) {
    // The variants come from one base matrix; zeroed is the one whose factorisation the steps
    // expect to fail.
    const auto [a, doubled, other_pattern, zeroed] = matrix_variants(shifted_laplacian(6, 0.5));
    const Eigen::VectorXd expected = known_solution(a.rows());
    LinearSolverStackConfig config;
    config.order = {Kind::KLU};
    config.fallback_order = {Kind::SparseLU};
    RuntimeLinearSolver plain(config);
    RuntimeLinearSolver told(config);
    struct Step {
        // The remaining fields are described inline; factors is the verdict both solvers must
        // give.
        const SparseMatrix* analysed;  // none: no analysis before the factorisation
        const SparseMatrix* factored;
        bool solve_between;  // a solve of the last matrix factored, between the two
        bool factors;
    };
    // The last rows break the promise on purpose. Analysing a and then factoring doubled names
    // another matrix object, and the null analysis leaves none since the last factorisation.
    const Step steps[] = {{&a, &a, false, true},
                          {&a, &a, false, true},
                          {&doubled, &doubled, false, true},
                          {&doubled, &doubled, true, true},
                          {&a, &a, true, true},
                          {nullptr, &doubled, false, true},
                          {&other_pattern, &other_pattern, false, true},
                          {&a, &a, false, true},
                          {&zeroed, &zeroed, false, false},
                          {&a, &a, false, true},
                          {&a, &doubled, false, true},
                          {&doubled, &a, true, true},
                          {&a, &a, false, true}};
    // The last matrix that factored successfully, whose right-hand side the in-between solves use.
    const SparseMatrix* last = nullptr;
    for (std::size_t k = 0; k < std::size(steps); ++k) {
        const Step& step = steps[k];
        // Both solvers receive the same calls; only told is given the promise before each
        // factorisation.
        for (RuntimeLinearSolver* solver : {&plain, &told}) {
            if (step.analysed != nullptr) {
                ASSERT_TRUE(solver->analyze(*step.analysed)) << k;
            }
            if (step.solve_between && last != nullptr) {
                Eigen::VectorXd x;
                EXPECT_TRUE(solver->solve(*last * expected, x).ok()) << k;
            }
            if (solver == &told) {
                solver->factorize_next_as_analysed();
            }
            EXPECT_EQ(solver->factorize(*step.factored), step.factors) << k;
        }
        // After every step the two solvers must agree on counts, active kind and generation, so
        // the promise changes nothing observable.
        const LinearSolverTelemetry& p = plain.telemetry();
        const LinearSolverTelemetry& t = told.telemetry();
        EXPECT_EQ(t.total_analyze_calls, p.total_analyze_calls) << k;
        EXPECT_EQ(t.total_factorize_calls, p.total_factorize_calls) << k;
        EXPECT_EQ(t.total_fallbacks, p.total_fallbacks) << k;
        EXPECT_EQ(told.active_kind(), plain.active_kind()) << k;
        EXPECT_EQ(told.factorization_generation(), plain.factorization_generation()) << k;
        if (step.factors) {
            last = step.factored;
            const Eigen::VectorXd b = *step.factored * expected;
            Eigen::VectorXd x_plain;
            Eigen::VectorXd x_told;
            ASSERT_TRUE(plain.solve(b, x_plain).ok()) << k;
            ASSERT_TRUE(told.solve(b, x_told).ok()) << k;
            EXPECT_LT(relative_error(x_told, expected), 1e-12) << k;
            // Exact vector equality: the solutions must match bit for bit, not just within
            // tolerance.
            EXPECT_TRUE(x_told == x_plain) << k;
        }
    }
}

TEST(RuntimeLinearSolver, WithoutFallbackOnlyTheFirstKindIsTried) {
    // All four entries are 1, so the matrix is singular and no direct kind can factor it.
    const SparseMatrix singular = from_triplets(2, {{0, 0, 1.0}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 1.0}});
    LinearSolverStackConfig config;
    config.order = {Kind::KLU, Kind::SparseLU};
    config.fallback_order = {Kind::EnhancedSparseLU};
    // Without fallback only the first kind of the order is tried; SparseLU and the fallback list
    // are never reached.
    config.allow_fallback = false;
    RuntimeLinearSolver solver(config);
    EXPECT_FALSE(solver.factorize(singular));
    EXPECT_EQ(solver.telemetry().total_factorize_calls, 1);

    const SparseMatrix a = shifted_laplacian(30, 0.5);
    config.order = {Kind::GMRES};
    config.fallback_order = {Kind::SparseLU};
    config.iterative_config.max_iterations = 2;
    // set_config also resets telemetry, which is why the counts below start again from one.
    solver.set_config(config);
    ASSERT_TRUE(solver.factorize(a));
    const LinearSolveResult result = solver.solve(a * known_solution(a.rows()));
    // The starved GMRES failure is returned as it is: no fallback factorisation, one solve. The
    // default preconditioner, Jacobi, is still reported.
    EXPECT_EQ(result.error, "GMRES solve failed");
    EXPECT_EQ(solver.telemetry().total_factorize_calls, 1);
    EXPECT_EQ(solver.telemetry().total_solve_calls, 1);
    EXPECT_EQ(solver.telemetry().last_iterations, 2);
    EXPECT_EQ(solver.telemetry().last_preconditioner, Preconditioner::Jacobi);
}

TEST(RuntimeLinearSolver, FailedFallbackReturnsFirstMessage) {
    const SparseMatrix a = shifted_laplacian(10, 0.5);
    LinearSolverStackConfig config;
    config.order = {Kind::GMRES};
    // The fallback list names GMRES again and BiCGSTAB, which gets one iteration as well.
    config.fallback_order = {Kind::BiCGSTAB, Kind::GMRES};
    config.iterative_config.max_iterations = 1;
    RuntimeLinearSolver solver(config);
    ASSERT_TRUE(solver.factorize(a));
    const LinearSolveResult result = solver.solve(a * known_solution(a.rows()));
    // The error reported is the first kind's, the active kind stays GMRES, and a fallback that
    // fails is not counted.
    EXPECT_EQ(result.error, "GMRES solve failed");
    EXPECT_EQ(solver.active_kind(), Kind::GMRES);
    EXPECT_EQ(solver.telemetry().total_fallbacks, 0);
    // GMRES is skipped in the fallback, BiCGSTAB is tried once
    EXPECT_EQ(solver.telemetry().total_factorize_calls, 2);
    EXPECT_EQ(solver.telemetry().total_solve_calls, 2);
}

TEST(RuntimeLinearSolver, SetConfigClearsSelectionAndTelemetry) {
    const SparseMatrix a = convection(10);
    RuntimeLinearSolver solver;
    ASSERT_TRUE(solver.factorize(a));
    ASSERT_TRUE(solver.solve(Eigen::VectorXd::Ones(10)).ok());
    // Replacing the configuration, even with the defaults, drops the active kind, the resolved
    // lists and all telemetry.
    solver.set_config(LinearSolverStackConfig::defaults());
    EXPECT_FALSE(solver.active_kind().has_value());
    EXPECT_TRUE(solver.resolved_order().empty());
    EXPECT_EQ(solver.telemetry().total_solve_calls, 0);
    EXPECT_FALSE(solver.telemetry().last_solver.has_value());
    EXPECT_EQ(solver.solve(Eigen::VectorXd::Ones(10)).error, "No active linear solver");

    // reset_selection records the preference and clears the active kind.
    solver.reset_selection(true);
    EXPECT_TRUE(solver.prefer_iterative());
    EXPECT_FALSE(solver.active_kind().has_value());
}

TEST(RuntimeLinearSolver, FactorizationGenerationMarksEveryReplacement) {
    const SparseMatrix a = convection(4);
    RuntimeLinearSolver solver;
    std::uint64_t seen = solver.factorization_generation();
    // Reports whether the generation moved since the previous call and records the new value.
    const auto replaced = [&] {
        const std::uint64_t now = solver.factorization_generation();
        const bool changed = now != seen;
        seen = now;
        return changed;
    };
    ASSERT_TRUE(solver.analyze(a));
    EXPECT_TRUE(replaced());
    ASSERT_TRUE(solver.factorize(a));
    EXPECT_TRUE(replaced());
    ASSERT_TRUE(solver.solve(Eigen::VectorXd::Ones(4)).ok());
    // A solve reuses the current factorisation, so the generation stays the same.
    EXPECT_FALSE(replaced()) << "a solve keeps the factorisation";
    solver.set_config(LinearSolverStackConfig::defaults());
    // set_config discards the factorisation, so the generation changes.
    EXPECT_TRUE(replaced());
}

TEST(LinearSolverHardening, DefaultsBecomeTheRobustStack) {
    LinearSolverStackConfig config;
    harden_linear_solver_config(config, false);
    // Hardening an untouched configuration fills both lists and sets every iterative parameter and
    // threshold to the values checked here.
    EXPECT_EQ(config.order, (Kinds{Kind::KLU, Kind::EnhancedSparseLU, Kind::GMRES, Kind::BiCGSTAB}));
    EXPECT_EQ(config.fallback_order, (Kinds{Kind::EnhancedSparseLU, Kind::SparseLU, Kind::GMRES, Kind::BiCGSTAB}));
    EXPECT_TRUE(config.allow_fallback);
    EXPECT_TRUE(config.auto_select);
    const IterativeSolverConfig& it = config.iterative_config;
    EXPECT_EQ(it.max_iterations, 300);
    EXPECT_EQ(it.tolerance, 1e-10);
    EXPECT_EQ(it.restart, 40);
    EXPECT_EQ(it.preconditioner, Preconditioner::ILUT);
    EXPECT_TRUE(it.enable_scaling);
    EXPECT_EQ(it.scaling_floor, 1e-12);
    EXPECT_EQ(it.ilut_drop_tolerance, 1e-4);
    EXPECT_EQ(it.ilut_fill_factor, 10.0);
    EXPECT_EQ(config.size_threshold, 1200);
    EXPECT_EQ(config.nnz_threshold, 120000);
    EXPECT_EQ(config.diag_min_threshold, 1e-12);

    // a hardened stack never picks CG: scaling makes it ineligible
    EXPECT_FALSE(RuntimeLinearSolver(config).cg_eligible(shifted_laplacian(4, 1.0)));
}

TEST(LinearSolverHardening, OtherOrdersOnlyWhenForced) {
    LinearSolverStackConfig config;
    config.order = {Kind::GMRES};
    config.allow_fallback = false;
    config.auto_select = false;
    config.iterative_config.preconditioner = Preconditioner::None;
    // This configuration has an order, no fallback, auto-selection off and no preconditioner.
    // Without forcing, hardening leaves all of it, including the default 200 iterations.
    const LinearSolverStackConfig before = config;
    harden_linear_solver_config(config, false);
    EXPECT_EQ(config.order, before.order);
    EXPECT_TRUE(config.fallback_order.empty());
    EXPECT_FALSE(config.allow_fallback);
    EXPECT_FALSE(config.auto_select);
    EXPECT_EQ(config.iterative_config.preconditioner, Preconditioner::None);
    EXPECT_EQ(config.iterative_config.max_iterations, 200);

    // Forcing keeps the non-empty order but replaces the fallback list, the flags, the
    // preconditioner and the iteration limit.
    harden_linear_solver_config(config, true);
    EXPECT_EQ(config.order, Kinds{Kind::GMRES});
    EXPECT_EQ(config.fallback_order, (Kinds{Kind::EnhancedSparseLU, Kind::SparseLU, Kind::GMRES, Kind::BiCGSTAB}));
    EXPECT_TRUE(config.allow_fallback);
    EXPECT_TRUE(config.auto_select);
    EXPECT_EQ(config.iterative_config.preconditioner, Preconditioner::ILUT);
    EXPECT_EQ(config.iterative_config.max_iterations, 300);
}

TEST(LinearSolverHardening, ClampsKeepStrongerSettings) {
    // Each field is set either stronger or weaker than the hardened value, to see which ones
    // hardening keeps and which it changes.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    LinearSolverStackConfig config;
    config.order.clear();
    config.fallback_order = {Kind::KLU};
    config.size_threshold = 500;
    config.nnz_threshold = 7;
    config.diag_min_threshold = 1e-9;
    config.iterative_config.max_iterations = 1000;
    config.iterative_config.tolerance = 1e-6;
    config.iterative_config.restart = 80;
    config.iterative_config.scaling_floor = 1e-3;
    config.iterative_config.preconditioner = Preconditioner::ILU0;
    config.iterative_config.ilut_drop_tolerance = 1e-2;
    config.iterative_config.ilut_fill_factor = nan;
    harden_linear_solver_config(config, false);
    // The empty order is filled in, while the given fallback list and the lower thresholds stay.
    EXPECT_EQ(config.order, (Kinds{Kind::KLU, Kind::EnhancedSparseLU, Kind::GMRES, Kind::BiCGSTAB}));
    EXPECT_EQ(config.fallback_order, Kinds{Kind::KLU});
    EXPECT_EQ(config.size_threshold, 500);
    EXPECT_EQ(config.nnz_threshold, 7);
    EXPECT_EQ(config.diag_min_threshold, 1e-9);
    const IterativeSolverConfig& it = config.iterative_config;
    // 1000 iterations and a restart of 80 exceed the hardened 300 and 40 and are kept. The
    // tolerance of 1e-6 is tightened to 1e-8, not to the default 1e-10, and the scaling floor of
    // 1e-3 comes down to 1e-12.
    EXPECT_EQ(it.max_iterations, 1000);
    EXPECT_EQ(it.tolerance, 1e-8);
    EXPECT_EQ(it.restart, 80);
    EXPECT_EQ(it.scaling_floor, 1e-12);
    EXPECT_EQ(it.preconditioner, Preconditioner::ILU0);
    // ILU0 is kept. The drop tolerance of 1e-2 is lowered to 1e-3, and the NaN fill factor becomes
    // 10.
    EXPECT_EQ(it.ilut_drop_tolerance, 1e-3);
    EXPECT_EQ(it.ilut_fill_factor, 10.0);
}

TEST(LinearSolverHardening, HardenedStackSolvesLargeSystemIterativelyFirst) {
    const SparseMatrix a = shifted_laplacian(40, 0.5);
    const Eigen::VectorXd expected = known_solution(a.rows());
    LinearSolverStackConfig config;
    harden_linear_solver_config(config, true);
    RuntimeLinearSolver solver(config);
    ASSERT_TRUE(solver.analyze(a));
    // The forced order {KLU, EnhancedSparseLU, GMRES, BiCGSTAB} is fitted with GMRES, its first
    // iterative kind, moved to the front, the rest keeping their order.
    EXPECT_EQ(solver.resolved_order(), (Kinds{Kind::GMRES, Kind::KLU, Kind::EnhancedSparseLU, Kind::BiCGSTAB}));
    ASSERT_TRUE(solver.factorize(a));
    const LinearSolveResult result = solver.solve(a * expected);
    ASSERT_TRUE(result.ok()) << result.error;
    // The bound is 1e-6 rather than 1e-12 because an iterative kind produced the answer.
    EXPECT_LT(relative_error(*result.solution, expected), 1e-6);
    EXPECT_EQ(solver.telemetry().last_solver, Kind::GMRES);
    EXPECT_EQ(solver.telemetry().last_preconditioner, Preconditioner::ILUT);
}

// Above the size thresholds an iterative kind leads, unless it would build an incomplete LU
// of a matrix whose exact factors KLU's analysis finds within a few times its entries: circuit
// cells side by side (factors 1.2 times the entries) go to KLU, a mesh (5 times, growing with
// its size) and a kind with a diagonal preconditioner keep the iterative lead.
TEST(RuntimeLinearSolver, LargeMatrixLeadsWithKLUWhileItsFactorsStayLinear) {
    struct LeadCase {
        const char* name;
        SparseMatrix matrix;
        Preconditioner preconditioner;
        Kind first;
    };
    // Five unknowns per cell give 1500 unknowns for 300 cells, above the 1200 threshold. With
    // Jacobi no incomplete LU is built, so GMRES keeps the lead even for the cells.
    const LeadCase cases[] = {
        {"circuit cells, ILUT", buck_cells_jacobian(300, 1e3), Preconditioner::ILUT, Kind::KLU},
        {"circuit cells, ILU0", buck_cells_jacobian(300, 1e3), Preconditioner::ILU0, Kind::KLU},
        {"circuit cells, Jacobi", buck_cells_jacobian(300, 1e3), Preconditioner::Jacobi, Kind::GMRES},
        {"mesh, ILUT", shifted_laplacian(40, 0.5), Preconditioner::ILUT, Kind::GMRES},
    };
    for (const LeadCase& c : cases) {
        LinearSolverStackConfig config;
        config.order = {Kind::GMRES, Kind::KLU, Kind::BiCGSTAB};
        config.size_threshold = 1200;
        config.iterative_config.preconditioner = c.preconditioner;
        config.iterative_config.max_iterations = 500;
        RuntimeLinearSolver solver(config);
        ASSERT_TRUE(solver.analyze(c.matrix)) << c.name;
        // The leader is decided at analysis time.
        EXPECT_EQ(solver.resolved_order().front(), c.first) << c.name;
        ASSERT_TRUE(solver.factorize(c.matrix)) << c.name;
        const Eigen::VectorXd expected = known_solution(c.matrix.rows());
        Eigen::VectorXd x;
        ASSERT_TRUE(solver.solve(c.matrix * expected, x).ok()) << c.name;
        EXPECT_LT(relative_error(x, expected), 1e-6) << c.name;
        // last_solver matching the leader shows the first kind solved the system itself, without
        // fallback.
        EXPECT_EQ(solver.telemetry().last_solver, c.first) << c.name;
    }
}

// The switching profile's stack on a large circuit: Newton solve after Newton solve, switches
// changing the values on one pattern, the pattern is analysed once in all, and a new pattern
// once more.
TEST(RuntimeLinearSolver, PatternStableNewtonSolvesAnalyseOnce) {
    LinearSolverStackConfig config;
    harden_linear_solver_config(config, true);
    RuntimeLinearSolver solver(config);
    // 400 cells give 2000 unknowns, above the hardened size threshold.
    const int cells = 400;
    const Eigen::VectorXd expected = known_solution(5 * cells);
    const SparseMatrix closed = buck_cells_jacobian(cells, 1e3);
    for (int newton_solve = 0; newton_solve < 4; ++newton_solve) {
        // Each outer pass stands for one Newton solve: a fresh selection and an analysis of the
        // same pattern.
        solver.reset_selection(false);
        ASSERT_TRUE(solver.analyze(closed));
        for (int iteration = 0; iteration < 3; ++iteration) {
            // The switch conductance alternates between 1e3 and 1e-9, changing values on one fixed
            // pattern.
            const SparseMatrix jacobian = buck_cells_jacobian(cells, iteration % 2 == 0 ? 1e3 : 1e-9);
            ASSERT_TRUE(solver.factorize(jacobian));
            Eigen::VectorXd x;
            ASSERT_TRUE(solver.solve(jacobian * expected, x).ok());
            EXPECT_LT(relative_error(x, expected), 1e-9);
        }
    }
    EXPECT_EQ(solver.resolved_order().front(), Kind::KLU);
    // One analysis is counted over four outer passes, so analyses of an unchanged pattern are not
    // counted again. Twelve factorisations (4 x 3) and zero iterations show that KLU did every
    // solve.
    EXPECT_EQ(solver.telemetry().total_analyze_calls, 1);
    EXPECT_EQ(solver.telemetry().total_factorize_calls, 12);
    EXPECT_EQ(solver.telemetry().total_iterations, 0);
    EXPECT_EQ(solver.telemetry().last_solver, Kind::KLU);

    SparseMatrix coupled = closed;
    // One new coupling entry gives a new pattern, so this analysis is counted.
    coupled.coeffRef(5, 0) = -1e-3;
    solver.reset_selection(false);
    ASSERT_TRUE(solver.analyze(coupled));
    ASSERT_TRUE(solver.factorize(coupled));
    EXPECT_EQ(solver.telemetry().total_analyze_calls, 2);
}

TEST(SolverStatusNames, EveryStatusAndUnknown) {
    // Values 0 to 5 have names; 6 and -1, outside that range, map to "Unknown".
    const std::pair<int, const char*> cases[] = {
        {0, "Success"},         {1, "MaxIterationsReached"}, {2, "SingularMatrix"}, {3, "NumericalError"},
        {4, "ConvergenceStall"}, {5, "Diverging"},           {6, "Unknown"},        {-1, "Unknown"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_EQ(solver_status_to_string(static_cast<SolverStatus>(value)), name) << value;
    }
}

TEST(BackendCapabilities, KLUWithoutHypre) {
    // The capabilities are a compile-time constant: KLU is built in, hypre AMG is not.
    constexpr BackendCapabilities caps = backend_capabilities();
    EXPECT_TRUE(caps.klu);
    EXPECT_FALSE(caps.hypre_amg);
}
