// Factor + solve and refactor + solve times of the direct linear-solver backends on two
// circuit matrices: the MNA matrix of an RC ladder and a resistor grid.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tarvex/solvers/linear/enhanced_sparse_lu_policy.hpp"
#include "tarvex/solvers/linear/klu_policy.hpp"
#include "tarvex/solvers/linear/runtime_linear_solver.hpp"
#include "tarvex/solvers/linear/sparse_lu_policy.hpp"

using namespace tarvex::v1;

namespace {

using Triplets = std::vector<Eigen::Triplet<double>>;

// Stamps a conductance g between nodes a and b in MNA form: +g on each node's diagonal and -g on
// both off-diagonals. A negative index means ground, so only the other node's diagonal is stamped.
// setFromTriplets sums duplicate entries, so conductances meeting at a node accumulate.
void stamp_conductance(Triplets& t, int a, int b, double g) {
    if (a >= 0) t.emplace_back(a, a, g);
    if (b >= 0) t.emplace_back(b, b, g);
    if (a >= 0 && b >= 0) {
        t.emplace_back(a, b, -g);
        t.emplace_back(b, a, -g);
    }
}

// Couples the node row and the branch-current column symmetrically with 1.0. Nothing stamps
// (branch, branch), so that diagonal entry stays zero.
void stamp_voltage_source(Triplets& t, int node, int branch) {
    t.emplace_back(node, branch, 1.0);
    t.emplace_back(branch, node, 1.0);
}

// Input node 0 driven by a voltage source, then sections of series R and a capacitor to
// ground whose backward-Euler companion conductance is C / dt.
SparseMatrix rc_ladder(int sections, double dt) {
    const double r = 10.0;
    const double c = 1e-6;
    // Node 0 plus one node per section; the source branch takes index `nodes`. For example, 10000
    // sections gives a 10002 x 10002 matrix.
    const int nodes = sections + 1;
    Triplets t;
    for (int k = 0; k < sections; ++k) {
        stamp_conductance(t, k, k + 1, 1.0 / r);
        // With c = 1e-6 and dt = 1e-6 this is 1 S, and with dt = 2e-6 it is 0.5 S. The two ladders
        // therefore share a sparsity pattern and differ only in values.
        stamp_conductance(t, k + 1, -1, c / dt);
    }
    stamp_voltage_source(t, 0, nodes);
    SparseMatrix a(nodes + 1, nodes + 1);
    a.setFromTriplets(t.begin(), t.end());
    return a;
}

// side x side resistors, a source at one corner and a load at the opposite one.
SparseMatrix resistor_grid(int side, double r) {
    const int nodes = side * side;
    Triplets t;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // Nodes are numbered row-major. Each node stamps only its right and lower neighbours,
            // so every grid edge is stamped once. For side 100 that gives nodes 0..9999, branch
            // 10000 and a 10001-row matrix.
            const int n = y * side + x;
            if (x + 1 < side) stamp_conductance(t, n, n + 1, 1.0 / r);
            if (y + 1 < side) stamp_conductance(t, n, n + side, 1.0 / r);
        }
    }
    // 50 ohm load from the far corner to ground.
    stamp_conductance(t, nodes - 1, -1, 1.0 / 50.0);
    stamp_voltage_source(t, 0, nodes);
    SparseMatrix a(nodes + 1, nodes + 1);
    a.setFromTriplets(t.begin(), t.end());
    return a;
}

// Returns the median of the repeated timings, taking the upper middle for even counts, which damps
// outliers. repeats must be positive because times[size / 2] indexes the vector.
double milliseconds(const std::function<void()>& work, int repeats) {
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct Row {
    std::string matrix;
    std::string backend;
    double fresh_ms;
    double refactor_ms;
    double residual;
};

template <class Policy>
Row measure(const std::string& matrix_name, const std::string& backend, const SparseMatrix& a, const SparseMatrix& a2,
            int repeats, std::function<Policy()> make) {
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(a.rows());
    // Writing results to the volatile sink keeps them observable, so the timed solves cannot be
    // optimised away.
    volatile double sink = 0.0;
    // Each repeat builds a new policy and pays for symbolic analysis, numeric factorisation and
    // the solve.
    const double fresh = milliseconds(
        [&] {
            Policy p = make();
            p.analyze(a);
            p.factorize(a);
            sink = sink + p.solve(b).solution->sum();
        },
        repeats);

    // Symbolic analysis on a is done once, outside the timing. The loop then only refactorises,
    // alternating a2, a, a2, ... because flip starts false. Each refactorisation therefore sees
    // values that differ from the previous one on an unchanged pattern.
    Policy warm = make();
    warm.analyze(a);
    warm.factorize(a);
    bool flip = false;
    const double refactor = milliseconds(
        [&] {
            const SparseMatrix& m = flip ? a : a2;
            flip = !flip;
            warm.factorize(m);
            sink = sink + warm.solve(b).solution->sum();
        },
        repeats);
    // The residual ||a2 x - b|| / ||b|| checks a refactorisation of a2 on top of the earlier
    // analysis of a. With b all ones, ||b|| = sqrt(rows).
    warm.factorize(a2);
    const Eigen::VectorXd x = *warm.solve(b).solution;
    return {matrix_name, backend, fresh, refactor, (a2 * x - b).norm() / b.norm()};
}

}  // namespace

int main() {
    const int repeats = 15;
    struct Case {
        std::string name;
        SparseMatrix a;
        SparseMatrix a2;  // same pattern, other values (another timestep or resistance)
    };
    const std::vector<Case> cases = {
        {"RC ladder 10000 sections", rc_ladder(10000, 1e-6), rc_ladder(10000, 2e-6)},
        {"resistor grid 100x100", resistor_grid(100, 1.0), resistor_grid(100, 2.0)},
    };

    std::vector<Row> rows;
    for (const Case& c : cases) {
        rows.push_back(measure<SparseLUPolicy>(c.name, "SparseLU", c.a, c.a2, repeats, [] { return SparseLUPolicy(); }));
        rows.push_back(measure<EnhancedSparseLUPolicy>(c.name, "EnhancedSparseLU", c.a, c.a2, repeats,
                                                       [] { return EnhancedSparseLUPolicy(); }));
        rows.push_back(measure<KLUPolicy>(c.name, "KLU", c.a, c.a2, repeats, [] { return KLUPolicy(); }));
        // the runtime stack adds its kind dispatch and its copy of the last matrix
        LinearSolverStackConfig klu_only;
        // Limiting the stack order to KLU lets this row be compared with the bare KLUPolicy row,
        // isolating the wrapper's overhead.
        klu_only.order = {LinearSolverKind::KLU};
        rows.push_back(measure<RuntimeLinearSolver>(c.name, "RuntimeLinearSolver(KLU)", c.a, c.a2, repeats,
                                                    [&] { return RuntimeLinearSolver(klu_only); }));
    }

    std::printf("%-26s %-26s %8s %16s %18s %9s %12s\n", "matrix", "backend", "order", "factor+solve ms",
                "refactor+solve ms", "speedup", "residual");
    for (const Row& r : rows) {
        // Looks up the case by name to print its row count. The case names are distinct, so the
        // match is unique. The speedup column is fresh_ms / refactor_ms.
        const auto& c = *std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return k.name == r.matrix; });
        std::printf("%-26s %-26s %8ld %16.3f %18.3f %8.1fx %12.2e\n", r.matrix.c_str(), r.backend.c_str(),
                    static_cast<long>(c.a.rows()), r.fresh_ms, r.refactor_ms, r.fresh_ms / r.refactor_ms, r.residual);
    }
    std::printf("\nKLU vs SparseLU (factor+solve, refactor+solve):\n");
    for (const Case& c : cases) {
        // Every case pushed SparseLU and KLU rows above, so the dereferenced match exists. Ratios
        // above 1 mean KLU took less time.
        const auto find = [&](const char* backend) {
            return *std::find_if(rows.begin(), rows.end(),
                                 [&](const Row& r) { return r.matrix == c.name && r.backend == backend; });
        };
        const Row lu = find("SparseLU");
        const Row klu = find("KLU");
        std::printf("  %-26s %6.2fx %6.2fx faster with KLU\n", c.name.c_str(), lu.fresh_ms / klu.fresh_ms,
                    lu.refactor_ms / klu.refactor_ms);
    }
    return 0;
}
