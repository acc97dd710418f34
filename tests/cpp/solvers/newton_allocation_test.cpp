// Heap allocations of Newton solves after warm-up, counting every block the process
// takes: the Newton loop, the linear-solver backend and the callbacks alike.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "heap_counting.hpp"
#include "newton_test_support.hpp"
#include "tarvex/core/circuit.hpp"
#include "tarvex/solvers/linear/klu_policy.hpp"

using namespace tarvex::v1;

namespace {

// The Jacobian of the test system is diagonal; solves into the caller's vector.
struct DiagonalPolicy {
    bool analyze(const SparseMatrix&) { return true; }
    bool factorize(const SparseMatrix& matrix) {
        diagonal = matrix.diagonal();
        return true;
    }
    LinearSolveStatus solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x) {
        x = rhs.cwiseQuotient(diagonal);
        return {};
    }
    Eigen::VectorXd diagonal;
};

// F_i = x_i^3 - (2 + i): independent cubics. The diagonal pattern is built once and its
// values rewritten in place, as the circuit assembly does.
void cubics(const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
    const Eigen::Index n = x.size();
    f = x.array().cube() - 2.0 - Eigen::ArrayXd::LinSpaced(n, 0.0, static_cast<double>(n - 1));
    if (J.rows() != n || J.nonZeros() != n) {
        J.resize(n, n);
        J.setIdentity();
        J.makeCompressed();
    }
    for (Eigen::Index i = 0; i < n; ++i) {
        J.valuePtr()[i] = 3.0 * x[i] * x[i];
    }
}

// A source step into a 200-section RC ladder at a 10 ns step, the sections adding up to a
// delay line: solved once per time step as a transient run does.
Circuit rc_ladder() {
    Circuit circuit;
    int previous = circuit.add_node("in");
    circuit.add_voltage_source("Vin", previous, -1, 1.0);
    for (int k = 0; k < 200; ++k) {
        const int node = circuit.add_node("n" + std::to_string(k));
        circuit.add_resistor("R" + std::to_string(k), previous, node, 100.0);
        circuit.add_capacitor("C" + std::to_string(k), node, -1, 1e-9);
        previous = node;
    }
    circuit.set_timestep(1e-8);
    return circuit;
}

}  // namespace

// After a first solve has sized the solver's workspace and the result, a solve into the same
// result allocates nothing, whatever the system size and the number of iterations.
TEST(NewtonSolver, IterationsAllocateNothingOnceWarm) {
    if (!heap_counting::available) {
        GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
    }
    struct Case {
        const char* name;
        bool trust_region_and_limiting;
        bool anderson;
        bool broyden;
    };
    for (auto c : {Case{"plain", false, false, false}, {"trust region and limiting", true, false, false},
                   {"anderson", false, true, false}, {"broyden", false, false, true}}) {
        for (int n : {5, 200}) {
            for (int iterations : {1, 8}) {
                NewtonOptions options;
                options.num_nodes = n;
                options.max_iterations = iterations;
                options.tolerances.residual_tol = 0.0;  // every iteration runs
                options.enable_trust_region = c.trust_region_and_limiting;
                options.enable_limiting = c.trust_region_and_limiting;
                options.enable_anderson = c.anderson;
                options.enable_broyden = c.broyden;
                options.broyden_max_size = 1000;
                NewtonRaphsonSolver<DiagonalPolicy> solver(options);
                const Eigen::VectorXd x0 = Eigen::VectorXd::Ones(n);
                const NewtonSystemFunction system = cubics;
                NewtonResult result;
                solver.solve_into(result, x0, system);

                const auto counts = heap_counting::count([&] { solver.solve_into(result, x0, system); });

                EXPECT_EQ(result.iterations, iterations) << c.name;
                EXPECT_EQ(result.variable_convergence.size(), static_cast<std::size_t>(n)) << c.name;
                EXPECT_EQ(counts.allocations, 0u) << c.name << ", n " << n << ", " << iterations;
            }
        }
    }
}

// The time-stepping loop of a transient run, on the default stack (SparseLU) and on the
// hardened one (KLU first): assembly, Newton iterations, the factorisations and the solves
// allocate nothing once the first step has analysed the pattern and factored it.
TEST(NewtonSolver, TimeStepsAllocateNothingOnEitherStack) {
    if (!heap_counting::available) {
        GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
    }
    for (const bool hardened : {false, true}) {
        Circuit circuit = rc_ladder();
        NewtonOptions options;
        options.num_nodes = circuit.num_nodes();
        options.num_branches = circuit.num_branches();
        NewtonRaphsonSolver<RuntimeLinearSolver> solver(options);
        LinearSolverStackConfig stack;
        if (hardened) {
            harden_linear_solver_config(stack, false);
        }
        solver.linear_solver().set_config(stack);
        const NewtonSystemFunction system = [&](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
            circuit.assemble_jacobian(J, f, x);
        };
        const NewtonResidualFunction residual = [&](const Eigen::VectorXd& x, Eigen::VectorXd& f) {
            circuit.assemble_residual(f, x);
        };
        Eigen::VectorXd x = circuit.initial_state();
        circuit.update_history(x, true);
        NewtonResult result;
        auto step = [&] {
            solver.solve_into(result, x, system, residual);
            x = result.solution;
            circuit.update_history(x, false);
        };
        step();
        int iterations = 0;
        const auto counts = heap_counting::count([&] {
            for (int k = 0; k < 20; ++k) {
                step();
                iterations += result.iterations;
            }
        });
        ASSERT_TRUE(result.success()) << result.error_message;
        EXPECT_EQ(iterations, 40) << hardened;  // a linear circuit: one step solves it, one confirms
        EXPECT_EQ(counts.allocations, 0u) << hardened;
        EXPECT_EQ(solver.linear_solver().telemetry().total_analyze_calls, 1) << hardened;
        EXPECT_EQ(solver.linear_solver().telemetry().last_solver,
                  hardened ? LinearSolverKind::KLU : LinearSolverKind::SparseLU);
    }
}

// A converter's switches cycle through a few states whose values reject each other's
// pivot orders; once each state has been factored afresh, the cycle allocates nothing.
TEST(KLUBackend, CyclingSwitchStatesAllocateNothingOnceWarm) {
    if (!heap_counting::available) {
        GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
    }
    const auto matrix = [](double first, double second) {
        SparseMatrix m(2, 2);
        m.insert(0, 0) = first;
        m.insert(0, 1) = 1.0;
        m.insert(1, 0) = second;
        m.insert(1, 1) = 1.0;
        m.makeCompressed();
        return m;
    };
    SparseMatrix states[] = {matrix(1e-12, 1.0), matrix(1.0, 1e-12), matrix(1e-12, 1.0), matrix(1.0, 1e-12)};
    states[2].coeffs() *= 3.0;
    states[3].coeffs() *= 3.0;
    KLUPolicy klu;
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(2);
    Eigen::VectorXd x;
    for (const SparseMatrix& state : states) {
        ASSERT_TRUE(klu.factorize(state));
        ASSERT_TRUE(klu.solve(b, x).ok());
    }
    const auto counts = heap_counting::count([&] {
        for (int k = 0; k < 10; ++k) {
            for (const SparseMatrix& state : states) {
                ASSERT_TRUE(klu.factorize(state));
                ASSERT_TRUE(klu.solve(b, x).ok());
            }
        }
    });
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(klu.fresh_factorizations(), 2);
}

// A direct backend refactoring new values of the pattern it holds (a Newton iteration, a
// step of a new length) allocates nothing once it has factored that pattern.
TEST(DirectBackends, RefactorisationsAllocateNothingOnceWarm) {
    if (!heap_counting::available) {
        GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
    }
    for (const LinearSolverKind kind : {LinearSolverKind::SparseLU, LinearSolverKind::EnhancedSparseLU,
                                        LinearSolverKind::KLU}) {
        Circuit circuit = rc_ladder();
        SparseMatrix a;
        Eigen::VectorXd f;
        circuit.assemble_jacobian(a, f, circuit.initial_state());
        const SparseMatrix values[] = {a, a * 2.0, a * 0.5};
        LinearSolverStackConfig stack;
        stack.order = {kind};
        RuntimeLinearSolver solver(stack);
        Eigen::VectorXd x;
        ASSERT_TRUE(solver.analyze(a));
        for (const SparseMatrix& m : values) {
            ASSERT_TRUE(solver.factorize(m));
            ASSERT_TRUE(solver.solve(f, x).ok());
        }
        const auto counts = heap_counting::count([&] {
            for (int k = 0; k < 5; ++k) {
                for (const SparseMatrix& m : values) {
                    ASSERT_TRUE(solver.factorize(m));
                    ASSERT_TRUE(solver.solve(f, x).ok());
                }
            }
        });
        EXPECT_EQ(counts.allocations, 0u) << static_cast<int>(kind);
    }
}

// A result reused from step to step starts each solve as a fresh one would, keeping only
// the storage of its solution, lists and message (and the solution's values).
TEST(NewtonResultReuse, ResetMatchesAFreshResultAndKeepsStorage) {
    NewtonResult used;
    used.solution = Eigen::Vector3d(1.0, 2.0, 3.0);
    used.status = SolverStatus::Success;
    used.iterations = 7;
    used.final_residual = 1e-3;
    used.final_weighted_error = 0.5;
    used.history.add_record(IterationRecord{});
    used.history.set_final_status(SolverStatus::MaxIterationsReached);
    used.variable_convergence.add(VariableConvergence{});
    used.anderson_active = true;
    used.broyden_active = true;
    used.newton_krylov_active = true;
    used.krylov_iterations = 3;
    used.krylov_restarts = 2;
    used.krylov_residual = 0.25;
    used.line_search_backtracks = 4;
    used.trust_region_clamps = 5;
    used.trust_radius_expansions = 6;
    used.convergence_aid_events.push_back("LineSearch");
    used.error_message = "a message longer than the short-string buffer of std::string";
    const double* solution_storage = used.solution.data();
    const std::size_t events_capacity = used.convergence_aid_events.capacity();
    const std::size_t message_capacity = used.error_message.capacity();

    reset_keeping_storage(used);
    const NewtonResult fresh;
    EXPECT_EQ(used.solution, Eigen::Vector3d(1.0, 2.0, 3.0));
    EXPECT_EQ(used.solution.data(), solution_storage);
    EXPECT_EQ(used.status, fresh.status);
    EXPECT_EQ(used.iterations, fresh.iterations);
    EXPECT_EQ(used.final_residual, fresh.final_residual);
    EXPECT_EQ(used.final_weighted_error, fresh.final_weighted_error);
    EXPECT_EQ(used.history.size(), 0u);
    EXPECT_EQ(used.history.final_status(), fresh.history.final_status());
    EXPECT_TRUE(used.variable_convergence.empty());
    EXPECT_EQ(used.anderson_active, fresh.anderson_active);
    EXPECT_EQ(used.broyden_active, fresh.broyden_active);
    EXPECT_EQ(used.newton_krylov_active, fresh.newton_krylov_active);
    EXPECT_EQ(used.krylov_iterations, fresh.krylov_iterations);
    EXPECT_EQ(used.krylov_restarts, fresh.krylov_restarts);
    EXPECT_EQ(used.krylov_residual, fresh.krylov_residual);
    EXPECT_EQ(used.line_search_backtracks, fresh.line_search_backtracks);
    EXPECT_EQ(used.trust_region_clamps, fresh.trust_region_clamps);
    EXPECT_EQ(used.trust_radius_expansions, fresh.trust_radius_expansions);
    EXPECT_TRUE(used.convergence_aid_events.empty());
    EXPECT_EQ(used.convergence_aid_events.capacity(), events_capacity);
    EXPECT_TRUE(used.error_message.empty());
    EXPECT_EQ(used.error_message.capacity(), message_capacity);
}
