// Newton solves, in three parts.
//
// 1. A synthetic diode ladder: node i is tied to its neighbours by resistors and to ground
//    by an exponential diode, with a current source into node 0. Prints the time per
//    iteration and the heap allocations per iteration after the first, split into those of
//    the Newton loop itself, of the linear-solver backend and of the callbacks. Allocations
//    per iteration after the first are measured as the difference between a solve capped at
//    1 iteration and one capped at `sampled_iterations`, both from a warm solver, divided by
//    the iterations in between; fixed per-solve costs cancel.
// 2. A buck cell (48 V source, closed ideal switch with its default conductances, 100 uH,
//    100 uF, 5 ohm) at 24, 48 and 400 V: the one-shot DC solve of the Python layer and the
//    DC operating point with its strategy chain.
// 3. A 1,000-section RC ladder solved repeatedly as a time-stepping loop does (same
//    pattern, new values each step), on the default and on the hardened linear-solver
//    stack: iterations, time, symbolic analyses, factorisations and heap allocations per
//    solve, everything after the first solve.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "allocation_counting.hpp"
#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/dc_operating_point.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/stepping/switching_profile.hpp"
#include "tarvex/solvers/linear/klu_policy.hpp"
#include "tarvex/solvers/newton/newton_solver_impl.hpp"
#include "tarvex/solvers/linear/sparse_lu_policy.hpp"

namespace {

enum class Scope { Newton, Backend, Callback };

std::size_t allocations[3] = {0, 0, 0};

// Points the allocation counter at the scope's own counter for its lifetime.
struct ScopeGuard {
    std::size_t* saved;
    explicit ScopeGuard(Scope scope) : saved(tarvex_benchmarks::allocation_counter) {
        tarvex_benchmarks::allocation_counter = &allocations[static_cast<int>(scope)];
    }
    ~ScopeGuard() { tarvex_benchmarks::allocation_counter = saved; }
};

}  // namespace

namespace {

using namespace tarvex::v1;

// Forwards to a direct backend and books what it allocates to the backend.
template <typename Backend>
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
    LinearSolveStatus solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) {
        ScopeGuard guard(Scope::Backend);
        return lu.solve(b, x);
    }

private:
    Backend lu;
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

Counts counts() {
    return {static_cast<long>(allocations[0]), static_cast<long>(allocations[1]), static_cast<long>(allocations[2])};
}

constexpr int sampled_iterations = 8;

template <typename Backend>
void run(const Mode& mode, const char* backend_name) {
    const Ladder ladder{mode.unknowns};
    NewtonOptions options;
    options.max_iterations = 200;
    options.num_nodes = mode.unknowns;
    // Junction voltages move by at most 0.1 V a step, as diode models in circuit solvers do.
    options.enable_limiting = true;
    options.max_voltage_step = 0.1;
    mode.configure(options);
    NewtonRaphsonSolver<CountingPolicy<Backend>> solver(options);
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

    std::printf("%-16s %-8s n=%5d  status=%d  iterations=%3d  %9.1f us/iteration  allocations/iteration after the "
                "first: newton loop %.2f, backend %.2f, callbacks %.2f\n",
                mode.name, backend_name, mode.unknowns, static_cast<int>(full.status), full.iterations,
                1e6 * seconds / std::max(full.iterations, 1), (many.newton - one.newton) / spans,
                (many.backend - one.backend) / spans, (many.callback - one.callback) / spans);
}

}  // namespace

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long all_allocations() { return static_cast<long>(allocations[0] + allocations[1] + allocations[2]); }

void build_buck_cell(Circuit& circuit, double volts) {
    const int in = circuit.add_node("in");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    circuit.add_voltage_source("Vin", in, -1, volts);
    circuit.add_switch("S1", in, sw, true);
    circuit.add_inductor("L1", sw, out, 100e-6);
    circuit.add_capacitor("C1", out, -1, 100e-6);
    circuit.add_resistor("Rload", out, -1, 5.0);
}

// As the Python layer's solve_dc: a fresh solver per call, from zero.
NewtonResult solve_dc_once(Circuit& circuit) {
    NewtonOptions options;
    options.num_nodes = circuit.num_nodes();
    options.num_branches = circuit.num_branches();
    NewtonRaphsonSolver<SparseLUPolicy> solver(options);
    return solver.solve(
        Eigen::VectorXd::Zero(circuit.system_size()),
        [&circuit](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& j) { circuit.assemble_jacobian(j, f, x); },
        [&circuit](const Eigen::VectorXd& x, Eigen::VectorXd& f) { circuit.assemble_residual(f, x); });
}

void run_buck(double volts) {
    Circuit circuit;
    build_buck_cell(circuit, volts);
    constexpr int repeats = 200;
    const NewtonResult first = solve_dc_once(circuit);
    const long before = all_allocations();
    const auto start = Clock::now();
    for (int k = 0; k < repeats; ++k) {
        solve_dc_once(circuit);
    }
    const double seconds = seconds_since(start) / repeats;
    const double allocated = static_cast<double>(all_allocations() - before) / repeats;
    std::printf("buck %5.0f V  solve_dc: %-20s iterations %3d  residual %.2e  %8.1f us/solve  %6.1f allocations/solve\n",
                volts, solver_status_to_string(first.status).c_str(), first.iterations, first.final_residual,
                1e6 * seconds, allocated);

    SimulationOptions options;
    adapt_options_to_circuit(options, circuit);
    circuit.thermal_scale.assign(circuit.num_devices(), 1.0);
    const auto dc_start = Clock::now();
    const DCAnalysisResult dc = compute_dc_operating_point(circuit, options);
    const double dc_seconds = seconds_since(dc_start);
    std::printf("buck %5.0f V  dc_operating_point: %s, strategy %d, %d Newton iterations, %.1f us, V(out) %.6f\n",
                volts, dc.success ? "success" : "failure", static_cast<int>(dc.strategy_used),
                dc.total_newton_iterations, 1e6 * dc_seconds,
                dc.newton_result.solution.size() > 2 ? dc.newton_result.solution[2] : 0.0);
}

// Source step into section 0; section k is a series resistor into node k and a capacitor
// from node k to ground.
void build_rc_ladder(Circuit& circuit, int sections) {
    const int in = circuit.add_node("in");
    circuit.add_voltage_source("Vin", in, -1, 1.0);
    int previous = in;
    for (int k = 0; k < sections; ++k) {
        const int node = circuit.add_node("n" + std::to_string(k));
        circuit.add_resistor("R" + std::to_string(k), previous, node, 100.0);
        circuit.add_capacitor("C" + std::to_string(k), node, -1, 1e-9);
        previous = node;
    }
}

void run_rc_ladder(const char* stack_name, const LinearSolverStackConfig& stack) {
    constexpr int sections = 1000;
    constexpr int steps = 400;
    Circuit circuit;
    build_rc_ladder(circuit, sections);
    circuit.set_timestep(1e-8);
    NewtonOptions options;
    options.num_nodes = circuit.num_nodes();
    options.num_branches = circuit.num_branches();
    NewtonRaphsonSolver<RuntimeLinearSolver> solver(options);
    solver.linear_solver().set_config(stack);
    const NewtonSystemFunction system = [&circuit](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& j) {
        circuit.assemble_jacobian(j, f, x);
    };
    const NewtonResidualFunction residual = [&circuit](const Eigen::VectorXd& x, Eigen::VectorXd& f) {
        circuit.assemble_residual(f, x);
    };
    Eigen::VectorXd x = circuit.initial_state();
    circuit.update_history(x, true);

    // One result for the whole run, as a transient loop keeps one.
    NewtonResult result;
    auto step = [&] {
        solver.solve_into(result, x, system, residual);
        x = result.solution;
        circuit.update_history(x, false);
        return result.iterations;
    };
    step();
    const LinearSolverTelemetry warm = solver.linear_solver().telemetry();
    const long before = all_allocations();
    long iterations = 0;
    const auto start = Clock::now();
    for (int k = 1; k < steps; ++k) {
        iterations += step();
    }
    const double seconds = seconds_since(start);
    const long allocated = all_allocations() - before;
    const LinearSolverTelemetry& t = solver.linear_solver().telemetry();
    const double solves = steps - 1;
    std::printf("rc ladder %d sections, %-8s stack: %.2f iterations/solve  %8.1f us/solve  analyses/solve %.3f  "
                "factorisations/solve %.2f  allocations/solve %.2f  (first solve: %d analyses, %d factorisations)  "
                "V(n0) %.6f\n",
                sections, stack_name, iterations / solves, 1e6 * seconds / solves,
                (t.total_analyze_calls - warm.total_analyze_calls) / solves,
                (t.total_factorize_calls - warm.total_factorize_calls) / solves, allocated / solves,
                warm.total_analyze_calls, warm.total_factorize_calls, x[1]);
}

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
        run<SparseLUPolicy>(mode, "SparseLU");
    }
    run<KLUPolicy>(modes[0], "KLU");
    for (double volts : {24.0, 48.0, 400.0}) {
        run_buck(volts);
    }
    LinearSolverStackConfig hardened;
    harden_linear_solver_config(hardened, false);
    run_rc_ladder("default", LinearSolverStackConfig::defaults());
    run_rc_ladder("hardened", hardened);
    return 0;
}
