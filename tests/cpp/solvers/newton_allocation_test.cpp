#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

#include "newton_test_support.hpp"

// Counts the heap blocks taken through operator new (std::vector and std::string storage,
// among others) while a test asks for it. Replacing the global operator new affects the whole
// test binary, but counting stays off outside the one test below.
namespace {
bool counting = false;
long counted_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (counting) {
        ++counted_allocations;
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

using namespace tarvex::v1;

namespace {

// Work of the callbacks and of the policy is not the solver's own.
struct NotCounted {
    bool was = counting;
    NotCounted() { counting = false; }
    ~NotCounted() { counting = was; }
};

// The Jacobian of the test system is diagonal.
struct DiagonalPolicy {
    Eigen::VectorXd diagonal;
    bool analyze(const SparseMatrix&) { return true; }
    bool factorize(const SparseMatrix& matrix) {
        NotCounted pause;
        diagonal = matrix.diagonal();
        return true;
    }
    LinearSolveResult solve(const Eigen::VectorXd& rhs) {
        NotCounted pause;
        return LinearSolveResult::success(rhs.cwiseQuotient(diagonal));
    }
};

// F_i = x_i^3 - (2 + i): independent cubics.
void cubics(const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
    NotCounted pause;
    const Eigen::Index n = x.size();
    f = x.array().cube() - 2.0 - Eigen::ArrayXd::LinSpaced(n, 0.0, static_cast<double>(n - 1));
    std::vector<Eigen::Triplet<double>> entries;
    for (Eigen::Index i = 0; i < n; ++i) {
        entries.emplace_back(static_cast<int>(i), static_cast<int>(i), 3.0 * x[i] * x[i]);
    }
    J.resize(n, n);
    J.setFromTriplets(entries.begin(), entries.end());
}

}  // namespace

// After a first solve has sized the solver's workspace, a solve takes a fixed number of
// blocks for its result, whatever the system size and the number of iterations: no
// iteration allocates.
TEST(NewtonSolver, IterationsAllocateNothingOnceWarm) {
    struct Case {
        const char* name;
        bool trust_region_and_limiting;
        bool anderson;
        bool broyden;
    };
    for (auto c : {Case{"plain", false, false, false}, {"trust region and limiting", true, false, false},
                   {"anderson", false, true, false}, {"broyden", false, false, true}}) {
        long reference = -1;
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
                solver.solve(x0, cubics);

                counted_allocations = 0;
                counting = true;
                const NewtonResult result = solver.solve(x0, cubics);
                counting = false;

                EXPECT_EQ(result.iterations, iterations) << c.name;
                EXPECT_EQ(result.variable_convergence.size(), static_cast<std::size_t>(n)) << c.name;
                if (reference < 0) {
                    reference = counted_allocations;
                }
                EXPECT_EQ(counted_allocations, reference) << c.name << ", n " << n << ", " << iterations;
            }
        }
    }
}
