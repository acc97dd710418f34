// Newton solves of a synthetic diode ladder: node i is tied to its neighbours by resistors
// and to ground by an exponential diode, with a current source into node 0. Prints the
// time per iteration and the heap allocations per iteration after the first, split into
// those of the Newton loop itself, of the linear-solver backend and of the callbacks.
//
// Allocations per iteration after the first are measured as the difference between a
// solve capped at 1 iteration and one capped at `sampled_iterations`, both from a warm
// solver, divided by the iterations in between; fixed per-solve costs cancel.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "allocation_counting.hpp"
#include "tarvex/solvers/newton_solver_impl.hpp"
#include "tarvex/solvers/sparse_lu_policy.hpp"

namespace {

enum class Scope { Newton, Backend, Callback };

long allocations[3] = {0, 0, 0};

// Points the allocation counter at the scope's own counter for its lifetime.
struct ScopeGuard {
    long* saved;
    explicit ScopeGuard(Scope scope) : saved(tarvex_benchmarks::allocation_counter) {
        tarvex_benchmarks::allocation_counter = &allocations[static_cast<int>(scope)];
    }
    ~ScopeGuard() { tarvex_benchmarks::allocation_counter = saved; }
};

}  // namespace

namespace {

using namespace tarvex::v1;

// Forwards to the sparse LU and books what it allocates to the backend.
class CountingPolicy {
public:
    bool analyze(const SparseMatrix& j) {
        ScopeGuard guard(Scope::Backend);
        return lu.analyze(j);
    }
    bool factorize(const SparseMatrix& j) {
        ScopeGuard guard(Scope::Backend);
        return lu.factorize(j);
    }
    LinearSolveResult solve(const Eigen::VectorXd& b) {
        ScopeGuard guard(Scope::Backend);
        return lu.solve(b);
    }

private:
    SparseLUPolicy lu;
};

constexpr double conductance = 1e-2;  // 100 ohm between neighbours
constexpr double saturation = 1e-14;
constexpr double thermal_voltage = 0.025;
constexpr double injected = 1e-3;
constexpr double gmin = 1e-12;

struct Ladder {
    int n;

    void residual(const Eigen::VectorXd& v, Eigen::VectorXd& f) const {
        for (int i = 0; i < n; ++i) {
            double current = saturation * (std::exp(v[i] / thermal_voltage) - 1.0) + gmin * v[i];
            if (i > 0) current += conductance * (v[i] - v[i - 1]);
            if (i + 1 < n) current += conductance * (v[i] - v[i + 1]);
            f[i] = current - (i == 0 ? injected : 0.0);
        }
    }

    // Builds the tridiagonal pattern once, then rewrites its values in place.
    void jacobian(const Eigen::VectorXd& v, SparseMatrix& j) const {
        if (j.nonZeros() == 0) {
            std::vector<Eigen::Triplet<double>> entries;
            for (int i = 0; i < n; ++i) {
                for (int k = std::max(0, i - 1); k <= std::min(n - 1, i + 1); ++k) {
                    entries.emplace_back(i, k, 0.0);
                }
            }
            j.resize(n, n);
            j.setFromTriplets(entries.begin(), entries.end());
            j.makeCompressed();
        }
        for (int col = 0; col < n; ++col) {
            for (SparseMatrix::InnerIterator it(j, col); it; ++it) {
                const int row = static_cast<int>(it.row());
                if (row == col) {
                    const double neighbours = (row > 0 ? 1 : 0) + (row + 1 < n ? 1 : 0);
                    it.valueRef() = saturation / thermal_voltage * std::exp(v[row] / thermal_voltage) + gmin +
                                    neighbours * conductance;
                } else {
                    it.valueRef() = -conductance;
                }
            }
        }
    }

    NewtonSystemFunction system() const {
        return [this](const Eigen::VectorXd& v, Eigen::VectorXd& f, SparseMatrix& j) {
            ScopeGuard guard(Scope::Callback);
            residual(v, f);
            jacobian(v, j);
        };
    }
    NewtonResidualFunction residual_only() const {
        return [this](const Eigen::VectorXd& v, Eigen::VectorXd& f) {
            ScopeGuard guard(Scope::Callback);
            residual(v, f);
        };
    }
};

struct Mode {
    const char* name;
    int unknowns;
    double initial_voltage;
    void (*configure)(NewtonOptions&);
};

struct Counts {
    long newton = 0;
    long backend = 0;
    long callback = 0;
};

Counts counts() { return {allocations[0], allocations[1], allocations[2]}; }

constexpr int sampled_iterations = 8;

void run(const Mode& mode) {
    const Ladder ladder{mode.unknowns};
    NewtonOptions options;
    options.max_iterations = 200;
    options.num_nodes = mode.unknowns;
    // Junction voltages move by at most 0.1 V a step, as diode models in circuit solvers do.
    options.enable_limiting = true;
    options.max_voltage_step = 0.1;
    mode.configure(options);
    NewtonRaphsonSolver<CountingPolicy> solver(options);
    const Eigen::VectorXd x0 = Eigen::VectorXd::Constant(mode.unknowns, mode.initial_voltage);

    solver.solve(x0, ladder.system(), ladder.residual_only());
    const auto start = std::chrono::steady_clock::now();
    const NewtonResult full = solver.solve(x0, ladder.system(), ladder.residual_only());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    auto capped = [&](int iterations) {
        NewtonOptions capped_options = options;
        capped_options.max_iterations = iterations;
        solver.set_options(capped_options);
        const Counts before = counts();
        solver.solve(x0, ladder.system(), ladder.residual_only());
        const Counts after = counts();
        return Counts{after.newton - before.newton, after.backend - before.backend,
                      after.callback - before.callback};
    };
    const Counts one = capped(1);
    const Counts many = capped(sampled_iterations);
    const double spans = sampled_iterations - 1;

    std::printf("%-16s n=%5d  status=%d  iterations=%3d  %9.1f us/iteration  allocations/iteration after the "
                "first: newton loop %.2f, backend %.2f, callbacks %.2f\n",
                mode.name, mode.unknowns, static_cast<int>(full.status), full.iterations,
                1e6 * seconds / std::max(full.iterations, 1), (many.newton - one.newton) / spans,
                (many.backend - one.backend) / spans, (many.callback - one.callback) / spans);
}

}  // namespace

int main() {
    tarvex_benchmarks::allocation_counter = &allocations[static_cast<int>(Scope::Newton)];
    std::printf("counting %s\n", counted_allocations);
    const Mode modes[] = {
        {"default", 3000, 0.0, [](NewtonOptions&) {}},
        {"trust region", 3000, 0.0, [](NewtonOptions& o) { o.enable_trust_region = true; }},
        // Anderson mixing is meant for linearly converging iterations such as a fixed damping.
        {"damped", 3000, 0.5,
         [](NewtonOptions& o) {
             o.auto_damping = false;
             o.initial_damping = 0.5;
         }},
        {"damped+anderson", 3000, 0.5,
         [](NewtonOptions& o) {
             o.auto_damping = false;
             o.initial_damping = 0.5;
             o.enable_anderson = true;
         }},
        {"broyden", 150, 0.0, [](NewtonOptions& o) { o.enable_broyden = true; }},
        // Unpreconditioned GMRES needs the full Krylov space of this ladder.
        {"newton-krylov", 200, 0.0,
         [](NewtonOptions& o) {
             o.enable_newton_krylov = true;
             o.krylov_restart = 200;
             o.krylov_max_iterations = 200;
         }},
    };
    for (const Mode& mode : modes) {
        run(mode);
    }
    return 0;
}
