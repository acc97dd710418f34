#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseLU>

#include "linear_test_matrices.hpp"
#include "tarvex/solvers/linear/bicgstab_policy.hpp"
#include "tarvex/solvers/linear/cg_policy.hpp"
#include "tarvex/solvers/linear/enhanced_sparse_lu_policy.hpp"
#include "tarvex/solvers/linear/gmres_policy.hpp"
#include "tarvex/solvers/linear/klu_policy.hpp"
#include "tarvex/solvers/linear/runtime_linear_solver.hpp"
#include "tarvex/solvers/linear/sparse_lu_policy.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::testing;
using Kind = LinearSolverKind;
using Preconditioner = IterativeSolverConfig::PreconditionerKind;

namespace {

struct KindCase {
    Kind kind;
    double tolerance;
    bool iterative;
};

// Two equal rows: singular for every factorisation, yet structurally full rank.
SparseMatrix singular_matrix() {
    return from_triplets(3, {{0, 0, 1.0}, {0, 1, 2.0}, {1, 0, 1.0}, {1, 1, 2.0}, {2, 2, 1.0}, {1, 2, 0.0}});
}

// The cyclic shift: restarted GMRES with a restart shorter than the order makes no
// progress at all from a zero start on b = e1.
SparseMatrix cyclic_shift(int n) {
    std::vector<Eigen::Triplet<double>> entries;
    for (int i = 0; i < n; ++i) {
        entries.emplace_back((i + 1) % n, i, 1.0);
    }
    return from_triplets(n, entries);
}

}  // namespace

TEST(LinearSolverKinds, EachKindSolvesShiftedLaplacian) {
    const SparseMatrix a = shifted_laplacian(30, 0.5);
    const Eigen::VectorXd expected = known_solution(a.rows());
    const Eigen::VectorXd b = a * expected;
    for (auto c : {KindCase{Kind::SparseLU, 1e-12, false}, {Kind::EnhancedSparseLU, 1e-12, false},
                   {Kind::KLU, 1e-12, false}, {Kind::GMRES, 1e-8, true}, {Kind::BiCGSTAB, 1e-8, true},
                   {Kind::CG, 1e-8, true}}) {
        LinearSolverStackConfig config;
        config.order = {c.kind};
        RuntimeLinearSolver solver(config);
        ASSERT_TRUE(solver.analyze(a)) << static_cast<int>(c.kind);
        ASSERT_TRUE(solver.factorize(a)) << static_cast<int>(c.kind);
        const LinearSolveResult result = solver.solve(b);
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_LT(relative_error(*result.solution, expected), c.tolerance) << static_cast<int>(c.kind);

        const LinearSolverTelemetry& t = solver.telemetry();
        EXPECT_EQ(t.last_solver, c.kind);
        EXPECT_EQ(t.total_fallbacks, 0);
        EXPECT_EQ(t.total_analyze_calls, 1);
        EXPECT_EQ(t.total_factorize_calls, 1);
        EXPECT_EQ(t.total_solve_calls, 1);
        EXPECT_GE(t.last_solve_time_seconds, 0.0);
        EXPECT_EQ(t.total_solve_time_seconds, t.last_solve_time_seconds);
        if (c.iterative) {
            EXPECT_GT(t.last_iterations, 0);
            EXPECT_LE(t.last_error, config.iterative_config.tolerance);
            EXPECT_EQ(t.last_preconditioner, Preconditioner::Jacobi);
        } else {
            EXPECT_EQ(t.last_iterations, 0);
            EXPECT_EQ(t.last_error, 0.0);
            EXPECT_FALSE(t.last_preconditioner.has_value());
        }
        EXPECT_EQ(t.total_iterations, t.last_iterations);
    }
}

TEST(KrylovBackends, EveryPreconditionerSolvesWithAndWithoutScaling) {
    const SparseMatrix a = shifted_laplacian(12, 0.3);
    const Eigen::VectorXd expected = known_solution(a.rows());
    const Eigen::VectorXd b = a * expected;
    for (auto preconditioner : {Preconditioner::None, Preconditioner::Jacobi, Preconditioner::ILU0, Preconditioner::ILUT}) {
        for (bool scaling : {false, true}) {
            IterativeSolverConfig config;
            config.preconditioner = preconditioner;
            config.enable_scaling = scaling;
            GMRESPolicy gmres(config);
            BiCGSTABPolicy bicgstab(config);
            ASSERT_TRUE(gmres.factorize(a));
            ASSERT_TRUE(bicgstab.factorize(a));
            EXPECT_EQ(gmres.scaled(), scaling);
            for (const LinearSolveResult& r : {gmres.solve(b), bicgstab.solve(b)}) {
                ASSERT_TRUE(r.ok()) << r.error;
                EXPECT_LT(relative_error(*r.solution, expected), 1e-8) << static_cast<int>(preconditioner);
            }
        }
    }
}

TEST(DirectBackends, SingularMatrixFailsFactorisationAndSolve) {
    const SparseMatrix a = singular_matrix();
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(3);

    SparseLUPolicy sparse_lu;
    EXPECT_EQ(sparse_lu.solve(b).error, "Matrix not factorized");
    EXPECT_FALSE(sparse_lu.factorize(a));
    EXPECT_TRUE(sparse_lu.singular);
    EXPECT_EQ(sparse_lu.solve(b).error, "Matrix not factorized");

    EnhancedSparseLUPolicy enhanced;
    EXPECT_FALSE(enhanced.factorize(a));
    EXPECT_TRUE(enhanced.singular());
    EXPECT_EQ(enhanced.solve(b).error, "Matrix not factorized");

    KLUPolicy klu;
    EXPECT_EQ(klu.solve(b).error, "KLU not factorized");
    EXPECT_TRUE(klu.analyze(a));
    EXPECT_FALSE(klu.factorize(a));
    EXPECT_EQ(klu.solve(b).error, "KLU not factorized");
}

TEST(DirectBackends, SolutionThatIsNotFiniteIsAFailedSolve) {
    const SparseMatrix halves = from_triplets(2, {{0, 0, 0.5}, {1, 1, 0.5}});
    // b / 0.5 overflows to infinity in the first row
    const Eigen::Vector2d overflowing(1.5e308, 1.0);

    SparseLUPolicy sparse_lu;
    ASSERT_TRUE(sparse_lu.factorize(halves));
    EXPECT_EQ(sparse_lu.solve(overflowing).error, "Linear solve failed");
    EXPECT_TRUE(sparse_lu.solve(Eigen::Vector2d(1.0, 1.0)).ok());

    EnhancedSparseLUPolicy enhanced;
    ASSERT_TRUE(enhanced.factorize(halves));
    EXPECT_EQ(enhanced.solve(overflowing).error, "Linear solve failed");

    KLUPolicy klu;
    ASSERT_TRUE(klu.factorize(halves));
    EXPECT_EQ(klu.solve(overflowing).error, "KLU solve failed");
    EXPECT_TRUE(klu.solve(Eigen::Vector2d(1.0, 1.0)).ok());
}

struct SingularStackCase {
    Kind kind;
    const char* message;
};

TEST(RuntimeLinearSolver, SingularMatrixMessages) {
    const SparseMatrix a = singular_matrix();
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(3);
    for (auto c : {SingularStackCase{Kind::SparseLU, "Matrix not factorized"},
                   {Kind::EnhancedSparseLU, "Matrix not factorized"}, {Kind::KLU, "KLU not factorized"}}) {
        LinearSolverStackConfig config;
        config.order = {c.kind};
        RuntimeLinearSolver solver(config);
        EXPECT_FALSE(solver.factorize(a));
        EXPECT_EQ(solver.solve(b).error, "No active linear solver");
        // after a successful analysis the analysing kind stays active and reports itself
        ASSERT_TRUE(solver.analyze(a));
        EXPECT_FALSE(solver.factorize(a));
        const LinearSolveResult result = solver.solve(b);
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.error, c.message);
    }
}

TEST(KLUBackend, RefactorsSamePatternAndRecoversAfterSingularValues) {
    const SparseMatrix a = shifted_laplacian(6, 1.0);
    const Eigen::VectorXd expected = known_solution(a.rows());
    KLUPolicy klu;
    ASSERT_TRUE(klu.factorize(a));
    ASSERT_LT(relative_error(*klu.solve(a * expected).solution, expected), 1e-12);

    SparseMatrix scaled = a * 3.0;
    ASSERT_TRUE(klu.factorize(scaled));
    EXPECT_LT(relative_error(*klu.solve(scaled * expected).solution, expected), 1e-12);

    SparseMatrix zeroed = a;
    zeroed.coeffs().setZero();
    EXPECT_FALSE(klu.factorize(zeroed));
    EXPECT_EQ(klu.solve(a * expected).error, "KLU not factorized");

    ASSERT_TRUE(klu.factorize(a));
    EXPECT_LT(relative_error(*klu.solve(a * expected).solution, expected), 1e-12);
}

// A switch from 1e-12 to 1 S on the diagonal of the same pattern: the pivot order of the
// first factorisation divides by 1e-12 in the second matrix, and a numeric refactorisation
// with it loses about twelve digits. The factorisation pivots afresh instead.
TEST(KLUBackend, RefactorisationWithStalePivotsFactorsAfresh) {
    const auto matrix = [](double first, double second) {
        return from_triplets(2, {{0, 0, first}, {0, 1, 1.0}, {1, 0, second}, {1, 1, 1.0}});
    };
    const Eigen::VectorXd expected = (Eigen::VectorXd(2) << 0.75, -1.25).finished();
    KLUPolicy klu;
    const SparseMatrix open = matrix(1e-12, 1.0);
    ASSERT_TRUE(klu.factorize(open));
    EXPECT_LT(relative_error(*klu.solve(open * expected).solution, expected), 1e-14);
    const SparseMatrix closed = matrix(1.0, 1e-12);
    ASSERT_TRUE(klu.factorize(closed));
    EXPECT_LT(relative_error(*klu.solve(closed * expected).solution, expected), 1e-14);
    EXPECT_EQ(klu.fresh_factorizations(), 2);

    // Values that keep the pivots good are refactored numerically.
    const SparseMatrix scaled = closed * 3.0;
    ASSERT_TRUE(klu.factorize(scaled));
    EXPECT_LT(relative_error(*klu.solve(scaled * expected).solution, expected), 1e-14);
    EXPECT_EQ(klu.fresh_factorizations(), 2);
    EXPECT_EQ(klu.symbolic_analyses(), 1);
}

// A converter cycles its switches through a few states; each state's values reject the
// pivot order of the others. After one fresh factorisation per state, every later state
// change refactors with the order that suits it: accurate, and no fresh factorisation.
TEST(KLUBackend, CyclingSwitchStatesReusesTheirPivotOrders) {
    const auto matrix = [](double first, double second) {
        return from_triplets(2, {{0, 0, first}, {0, 1, 1.0}, {1, 0, second}, {1, 1, 1.0}});
    };
    const Eigen::VectorXd expected = (Eigen::VectorXd(2) << 0.75, -1.25).finished();
    const SparseMatrix states[] = {matrix(1e-12, 1.0), matrix(1.0, 1e-12)};
    KLUPolicy klu;
    for (int cycle = 0; cycle < 4; ++cycle) {
        for (int s = 0; s < 2; ++s) {
            // values of the same state differ from cycle to cycle, as a companion's do
            const SparseMatrix values = states[s] * (1.0 + 0.125 * cycle);
            ASSERT_TRUE(klu.factorize(values)) << cycle << s;
            EXPECT_LT(relative_error(*klu.solve(values * expected).solution, expected), 1e-14) << cycle << s;
        }
    }
    EXPECT_EQ(klu.fresh_factorizations(), 2);
    EXPECT_EQ(klu.symbolic_analyses(), 1);
}

// The same matrix again keeps its factorisation; other values, or another pattern in
// between, are factored again.
TEST(DirectBackends, FactorisationIsKeptOnlyForTheSameMatrix) {
    const auto [a, doubled, other_pattern, zeroed] = matrix_variants(shifted_laplacian(5, 1.0));
    const Eigen::VectorXd expected = known_solution(a.rows());
    SparseLUPolicy lu;
    EnhancedSparseLUPolicy enhanced;
    KLUPolicy klu;
    const SparseMatrix* sequence[] = {&a, &a, &doubled, &doubled, &other_pattern, &a, &a};
    for (const SparseMatrix* m : sequence) {
        ASSERT_TRUE(lu.factorize(*m));
        ASSERT_TRUE(enhanced.factorize(*m));
        ASSERT_TRUE(klu.factorize(*m));
        const Eigen::VectorXd b = *m * expected;
        EXPECT_LT(relative_error(*lu.solve(b).solution, expected), 1e-13);
        EXPECT_LT(relative_error(*enhanced.solve(b).solution, expected), 1e-13);
        EXPECT_LT(relative_error(*klu.solve(b).solution, expected), 1e-13);
    }
    // A singular matrix fails every time it is given, and leaves nothing to solve with.
    for (int k = 0; k < 2; ++k) {
        EXPECT_FALSE(lu.factorize(zeroed));
        EXPECT_FALSE(klu.factorize(zeroed));
        EXPECT_EQ(lu.solve(a * expected).error, "Matrix not factorized");
        EXPECT_EQ(klu.solve(a * expected).error, "KLU not factorized");
    }
}

// Factoring with the verdict holding_for has just given is factoring without it: the
// same verdicts along the way, the same counts and the same bits of every solution.
TEST(KLUBackend, FactorisationWithTheHoldingVerdictIsThePlainOne) {
    using Holding = KLUPolicy::Holding;
    const auto [a, doubled, other_pattern, zeroed] = matrix_variants(shifted_laplacian(5, 1.0));
    const Eigen::VectorXd expected = known_solution(a.rows());
    struct Step {
        const SparseMatrix* matrix;
        Holding before;
        bool factors;
    };
    const Step steps[] = {{&a, Holding::Nothing, true},          {&a, Holding::Factorization, true},
                          {&doubled, Holding::Analysis, true},   {&other_pattern, Holding::Nothing, true},
                          {&a, Holding::Nothing, true},          {&zeroed, Holding::Analysis, false},
                          {&zeroed, Holding::Analysis, false},   {&a, Holding::Analysis, true}};
    KLUPolicy plain;
    KLUPolicy told;
    for (std::size_t k = 0; k < std::size(steps); ++k) {
        const Step& step = steps[k];
        const Holding held = told.holding_for(*step.matrix);
        EXPECT_EQ(held, step.before) << k;
        EXPECT_EQ(plain.holds_factorization_of(*step.matrix), held == Holding::Factorization) << k;
        EXPECT_EQ(plain.factorize(*step.matrix), step.factors) << k;
        EXPECT_EQ(told.factorize(*step.matrix, held), step.factors) << k;
        EXPECT_EQ(told.fresh_factorizations(), plain.fresh_factorizations()) << k;
        EXPECT_EQ(told.symbolic_analyses(), plain.symbolic_analyses()) << k;
        if (step.factors) {
            const Eigen::VectorXd b = *step.matrix * expected;
            const Eigen::VectorXd x = *told.solve(b).solution;
            EXPECT_LT(relative_error(x, expected), 1e-13) << k;
            EXPECT_TRUE(x == *plain.solve(b).solution) << k;
        }
    }
}

// The sparse LU refactors with the workspace it keeps; its solutions are those of a fresh
// Eigen factorisation of each matrix, whether the pivots stay or move.
TEST(SparseLUBackend, RefactorisationMatchesAFreshFactorisation) {
    const SparseMatrix laplacian = shifted_laplacian(6, 0.5);
    // Pivoting moves the largest entry of each column onto the diagonal; swapping which
    // entries are large moves the pivots between refactorisations of one pattern.
    const auto crossing = [](double small) {
        return from_triplets(3, {{0, 0, small}, {1, 0, 1.0}, {0, 1, 1.0}, {1, 1, small}, {2, 2, 2.0}, {0, 2, 0.5}});
    };
    const SparseMatrix sequence[] = {laplacian, laplacian * 3.0, laplacian * -0.5};
    const SparseMatrix pivoting[] = {crossing(1e-8), crossing(4.0), crossing(1e-8)};
    for (const auto* matrices : {&sequence, &pivoting}) {
        SparseLUPolicy lu;
        for (const SparseMatrix& a : *matrices) {
            const Eigen::VectorXd expected = known_solution(a.rows());
            const Eigen::VectorXd b = a * expected;
            Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>> fresh(a);
            ASSERT_TRUE(lu.factorize(a));
            const Eigen::VectorXd x = *lu.solve(b).solution;
            const Eigen::VectorXd reference = fresh.solve(b);
            EXPECT_LT((x - reference).norm(), 1e-15 * reference.norm());
            EXPECT_LT(relative_error(x, expected), 1e-12);
        }
    }
}

// A refactorisation keeps the pivots of the factorisation before it, so that its factors carry
// the rounding of another elimination than a fresh one; a new configuration (every run sets
// one) factors as a solver that never saw the earlier matrices, bit for bit.
TEST(SparseLUBackend, NewConfigurationFactorsAsAFreshSolver) {
    const SparseMatrix grid = shifted_laplacian(9, 0.5);
    SparseMatrix varied = grid;
    for (int k = 0; k < varied.outerSize(); ++k) {
        for (SparseMatrix::InnerIterator it(varied, k); it; ++it) {
            it.valueRef() *= 1.0 + 0.37 * std::sin(1.7 * it.row() + 0.9 * it.col());
        }
    }
    const Eigen::VectorXd b = grid * known_solution(grid.rows());
    LinearSolverStackConfig config;
    RuntimeLinearSolver kept(config);
    ASSERT_TRUE(kept.analyze(grid) && kept.factorize(grid));
    ASSERT_TRUE(kept.factorize(varied));
    const Eigen::VectorXd refactored = *kept.solve(b).solution;
    kept.set_config(config);
    ASSERT_TRUE(kept.analyze(varied) && kept.factorize(varied));
    RuntimeLinearSolver fresh(config);
    ASSERT_TRUE(fresh.analyze(varied) && fresh.factorize(varied));
    const Eigen::VectorXd expected = *fresh.solve(b).solution;
    EXPECT_EQ(*kept.solve(b).solution, expected);
    // The refactorisation is the same solution up to rounding.
    EXPECT_LT((refactored - expected).norm(), 1e-14 * expected.norm());
}

TEST(SparseLUBackend, RepeatedSolvesGiveTheBitsOfAFirstSolve) {
    // A ladder's tridiagonal matrix factors into lone columns, a grid's into wider
    // supernodes too; later solves with one factorisation take other sweeps than the first.
    std::vector<Eigen::Triplet<double>> ladder;
    for (int i = 0; i < 40; ++i) {
        ladder.emplace_back(i, i, 2.0 + 1e-3 * i);
        if (i > 0) {
            ladder.emplace_back(i, i - 1, -1.0);
            ladder.emplace_back(i - 1, i, -0.7);
        }
    }
    for (const SparseMatrix& a : {from_triplets(40, ladder), shifted_laplacian(12, 0.25)}) {
        const Eigen::VectorXd expected = known_solution(a.rows());
        const Eigen::VectorXd b = a * expected;
        const Eigen::VectorXd c = a * Eigen::VectorXd::Constant(a.rows(), 0.5);
        SparseLUPolicy lu;
        ASSERT_TRUE(lu.factorize(a));
        const Eigen::VectorXd first = *lu.solve(b).solution;
        const Eigen::VectorXd other = *lu.solve(c).solution;
        EXPECT_EQ(*lu.solve(b).solution, first);
        EXPECT_LT(relative_error(first, expected), 1e-12);
        SparseLUPolicy fresh;
        ASSERT_TRUE(fresh.factorize(a));
        EXPECT_EQ(*fresh.solve(c).solution, other);
        // A refactorisation with other values is solved with its own factors.
        const SparseMatrix scaled = a * 4.0;
        ASSERT_TRUE(lu.factorize(scaled));
        EXPECT_EQ(*lu.solve(b).solution, *lu.solve(b).solution);
        EXPECT_LT(relative_error(*lu.solve(b).solution, 0.25 * expected), 1e-12);
    }
}

TEST(DirectBackends, AnalysisIsKeptWhileThePatternHolds) {
    const SparseMatrix a = shifted_laplacian(5, 1.0);
    SparseLUPolicy lu;
    KLUPolicy klu;
    for (int i = 1; i <= 3; ++i) {
        const SparseMatrix values = a * static_cast<double>(i);
        ASSERT_TRUE(lu.analyze(values));
        ASSERT_TRUE(lu.factorize(values));
        ASSERT_TRUE(klu.analyze(values));
        ASSERT_TRUE(klu.factorize(values));
    }
    EXPECT_EQ(lu.symbolic_analyses(), 1);
    EXPECT_EQ(klu.symbolic_analyses(), 1);
    EXPECT_EQ(klu.fresh_factorizations(), 1);
    SparseMatrix extra = a;
    extra.coeffRef(a.rows() - 1, 0) = 0.25;
    extra.makeCompressed();
    ASSERT_TRUE(lu.factorize(extra));
    ASSERT_TRUE(klu.factorize(extra));
    EXPECT_EQ(lu.symbolic_analyses(), 2);
    EXPECT_EQ(klu.symbolic_analyses(), 2);
    const Eigen::VectorXd expected = known_solution(a.rows());
    EXPECT_LT(relative_error(*lu.solve(extra * expected).solution, expected), 1e-12);
    EXPECT_LT(relative_error(*klu.solve(extra * expected).solution, expected), 1e-12);
}

TEST(EnhancedSparseLUBackend, SymbolicAnalysisFollowsPattern) {
    const SparseMatrix a = shifted_laplacian(5, 1.0);
    EnhancedSparseLUPolicy lu;
    ASSERT_TRUE(lu.factorize(a));
    ASSERT_TRUE(lu.factorize(a * 2.0));
    EXPECT_EQ(lu.symbolic_analyses(), 1);
    EXPECT_TRUE(lu.analyze(a));
    EXPECT_EQ(lu.symbolic_analyses(), 1);

    // one more entry in column 0 shifts every later column start
    SparseMatrix extra = a;
    extra.coeffRef(a.rows() - 1, 0) = 0.25;
    extra.makeCompressed();
    ASSERT_TRUE(lu.factorize(extra));
    EXPECT_EQ(lu.symbolic_analyses(), 2);

    LinearSolverConfig no_reuse;
    no_reuse.reuse_symbolic = false;
    no_reuse.detect_pattern_change = false;
    EnhancedSparseLUPolicy always(no_reuse);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(always.factorize(a));
    }
    EXPECT_EQ(always.symbolic_analyses(), 3);

    // reuse off but detection on: an unchanged pattern keeps its analysis
    LinearSolverConfig detect_only;
    detect_only.reuse_symbolic = false;
    EnhancedSparseLUPolicy detecting(detect_only);
    ASSERT_TRUE(detecting.factorize(a));
    ASSERT_TRUE(detecting.factorize(a));
    EXPECT_EQ(detecting.symbolic_analyses(), 1);
}

TEST(EnhancedSparseLUBackend, SignatureIsIndependentOfStorageForm) {
    const SparseMatrix a = shifted_laplacian(4, 1.0);
    SparseMatrix uncompressed = a;
    uncompressed.uncompress();
    EXPECT_EQ(EnhancedSparseLUPolicy::pattern_signature(a), EnhancedSparseLUPolicy::pattern_signature(uncompressed));
    EXPECT_NE(EnhancedSparseLUPolicy::pattern_signature(a),
              EnhancedSparseLUPolicy::pattern_signature(shifted_laplacian(5, 1.0)));
}

template <class Policy>
void expect_amg_never_ready(const char* message) {
    IterativeSolverConfig config;
    config.preconditioner = Preconditioner::AMG;
    Policy policy(config);
    const SparseMatrix a = shifted_laplacian(4, 1.0);
    EXPECT_FALSE(policy.analyze(a));
    EXPECT_FALSE(policy.factorize(a));
    EXPECT_FALSE(policy.ready());
    EXPECT_EQ(policy.solve(Eigen::VectorXd::Ones(a.rows())).error, message);
}

TEST(KrylovBackends, AMGIsNotAvailable) {
    expect_amg_never_ready<GMRESPolicy>("GMRES: matrix not factorized");
    expect_amg_never_ready<BiCGSTABPolicy>("BiCGSTAB: matrix not factorized");
    expect_amg_never_ready<CGPolicy>("CG: matrix not factorized");
}

template <class Policy>
void expect_inconsistent_system_fails(const char* message) {
    // rank one, and b outside its range: no iteration can reach the tolerance
    const SparseMatrix a = from_triplets(2, {{0, 0, 1.0}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 1.0}});
    Policy policy;
    ASSERT_TRUE(policy.factorize(a));
    const LinearSolveResult result = policy.solve(Eigen::Vector2d(1.0, -1.0));
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error, message);
}

TEST(KrylovBackends, SingularSystemReportsSolveFailure) {
    expect_inconsistent_system_fails<GMRESPolicy>("GMRES solve failed");
    expect_inconsistent_system_fails<BiCGSTABPolicy>("BiCGSTAB solve failed");
    expect_inconsistent_system_fails<CGPolicy>("CG solve failed");
}

// A source V from node 1 to ground and G from node 1 to node 2, which nothing else touches,
// with shift s on both node diagonals. Jacobi leaves the source's row, which has no diagonal,
// unscaled. With only that row's right-hand side, BiCGSTAB's first search direction from a
// zero start is orthogonal to its shadow residual (a breakdown), and other right-hand sides
// stall it short of the tolerance.
TEST(KrylovBackends, BiCGSTABSolvesThroughABreakdown) {
    const double g = 1e-3;
    for (const double shift : {0.0, 1e-9, 1.0, 1e3}) {
        const SparseMatrix a = from_triplets(
            3, {{0, 0, g + shift}, {1, 0, -g}, {2, 0, 1.0}, {0, 1, -g}, {1, 1, g + shift}, {0, 2, 1.0}});
        BiCGSTABPolicy bicgstab;
        ASSERT_TRUE(bicgstab.factorize(a));
        for (const Eigen::Vector3d& b : {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0),
                                        Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(1e-3, -2e-3, 0.5)}) {
            // by substitution from the source's row up
            Eigen::Vector3d expected;
            expected(0) = b(2);
            expected(1) = (b(1) + g * expected(0)) / (g + shift);
            expected(2) = b(0) - (g + shift) * expected(0) + g * expected(1);
            const LinearSolveResult r = bicgstab.solve(b);
            ASSERT_TRUE(r.ok()) << "shift " << shift << ", b " << b.transpose();
            EXPECT_LT(relative_error(*r.solution, expected), 1e-6) << "shift " << shift << ", b " << b.transpose();
        }
    }
}

// An incomplete LU orders the unknowns by the pattern alone: factored after other values on
// the pattern, or after another pattern, a backend solves bit for bit as a fresh one does.
TEST(KrylovBackends, IncompleteLUOrderingFollowsThePattern) {
    const MatrixVariants v = matrix_variants(shifted_laplacian(12, 0.25));
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(v.base.rows(), -1.0, 2.0);
    for (const Preconditioner preconditioner : {Preconditioner::ILU0, Preconditioner::ILUT}) {
        IterativeSolverConfig config;
        config.preconditioner = preconditioner;
        GMRESPolicy reused(config);
        ASSERT_TRUE(reused.factorize(v.base));
        for (const SparseMatrix* a : {&v.doubled, &v.other_pattern, &v.base}) {
            ASSERT_TRUE(reused.factorize(*a));
            GMRESPolicy fresh(config);
            ASSERT_TRUE(fresh.factorize(*a));
            const LinearSolveResult again = reused.solve(b);
            const LinearSolveResult first = fresh.solve(b);
            ASSERT_TRUE(again.ok() && first.ok());
            EXPECT_EQ(*again.solution, *first.solution);
        }
    }
}

TEST(KrylovBackends, RowScalingKeepsRowsAtOrBelowFloor) {
    IterativeSolverConfig config;
    config.enable_scaling = true;
    config.scaling_floor = 1e-12;
    GMRESPolicy gmres(config);
    const SparseMatrix a = from_triplets(3, {{0, 0, 4.0}, {0, 1, -8.0}, {1, 1, 1e-13}, {2, 2, 1e-12}, {2, 0, -1e-12}});
    gmres.prepare_scaling(a);
    ASSERT_TRUE(gmres.scaled());
    ASSERT_EQ(gmres.row_scales().size(), 3u);
    EXPECT_DOUBLE_EQ(gmres.row_scales()[0], 1.0 / 8.0);
    EXPECT_EQ(gmres.row_scales()[1], 1.0);
    EXPECT_EQ(gmres.row_scales()[2], 1.0);

    config.enable_scaling = false;
    gmres.set_config(config);
    gmres.prepare_scaling(a);
    EXPECT_FALSE(gmres.scaled());
    EXPECT_TRUE(gmres.row_scales().empty());
}

struct IterationLimitCase {
    int max_iterations;
    int expected_iterations;
};

TEST(KrylovBackends, StarvedRunStopsAtIterationLimit) {
    const SparseMatrix a = cyclic_shift(50);
    Eigen::VectorXd b = Eigen::VectorXd::Zero(50);
    b(0) = 1.0;
    // a negative limit means twice the order
    for (auto c : {IterationLimitCase{-1, 100}, {7, 7}, {0, 0}}) {
        IterativeSolverConfig config;
        config.max_iterations = c.max_iterations;
        config.preconditioner = Preconditioner::None;
        GMRESPolicy gmres(config);
        ASSERT_TRUE(gmres.factorize(a));
        const LinearSolveResult result = gmres.solve(b);
        EXPECT_EQ(result.error, "GMRES solve failed") << c.max_iterations;
        EXPECT_EQ(gmres.last_iterations(), c.expected_iterations);
        EXPECT_GT(gmres.last_error(), config.tolerance);
    }
}

TEST(KrylovBackends, ReconfigurationMarksNotReady) {
    const SparseMatrix a = shifted_laplacian(4, 1.0);
    BiCGSTABPolicy policy;
    ASSERT_TRUE(policy.factorize(a));
    policy.set_config(IterativeSolverConfig::defaults());
    EXPECT_FALSE(policy.ready());
    EXPECT_EQ(policy.solve(Eigen::VectorXd::Ones(a.rows())).error, "BiCGSTAB: matrix not factorized");
}

template <class Policy>
void expect_no_run_without_preconditioner() {
    const SparseMatrix a = shifted_laplacian(4, 1.0);
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(a.rows());
    Policy policy;
    EXPECT_FALSE(policy.solve_with_preconditioner(b).has_value());
    // a preconditioner other than the one computed has never seen a matrix
    ASSERT_TRUE(policy.factorize(a));
    IterativeSolverConfig config;
    config.preconditioner = Preconditioner::ILUT;
    policy.set_config(config);
    EXPECT_FALSE(policy.solve_with_preconditioner(b).has_value());
    EXPECT_EQ(policy.last_iterations(), 0);
}

TEST(KrylovBackends, RunWithoutPreconditionerGivesNoSolution) {
    expect_no_run_without_preconditioner<GMRESPolicy>();
    expect_no_run_without_preconditioner<BiCGSTABPolicy>();
    expect_no_run_without_preconditioner<CGPolicy>();
}

TEST(KrylovBackends, OutOfRangeSettingsStaySafe) {
    const SparseMatrix a = shifted_laplacian(4, 1.0);
    const Eigen::VectorXd expected = known_solution(a.rows());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // restart lengths below one run as one; fill factors without an integer meaning keep
    // only the diagonal
    for (auto [restart, fill] : {std::pair{0, 10.0}, {-5, 10.0}, {30, -3.0}, {30, nan}}) {
        IterativeSolverConfig config;
        config.restart = restart;
        config.ilut_fill_factor = fill;
        config.max_iterations = 2000;
        config.preconditioner = Preconditioner::ILUT;
        GMRESPolicy gmres(config);
        ASSERT_TRUE(gmres.factorize(a));
        const LinearSolveResult r = gmres.solve(a * expected);
        ASSERT_TRUE(r.ok()) << r.error << " restart " << restart << " fill " << fill;
        EXPECT_LT(relative_error(*r.solution, expected), 1e-8);
    }
}
