#include <algorithm>
#include <cstddef>
#include <utility>

#include "tarvex/simulation/simulator/harmonic_balance_system.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"
#include "tarvex/simulation/simulator/steady_state_inputs.hpp"

namespace tarvex::v1 {

namespace {

// Newton on the stacked samples: Jacobian-free Krylov steps, since the Jacobian couples
// every sample to every other and costs one full residual per unknown.
NewtonOptions harmonic_balance_newton_options(const NewtonOptions& base, const HarmonicBalanceOptions& hb,
                                              const Circuit& circuit) {
    NewtonOptions newton = base;
    newton.max_iterations = hb.max_iterations;
    newton.initial_damping = hb.relaxation;
    newton.min_damping = hb.relaxation;
    newton.auto_damping = false;
    newton.tolerances.residual_tol = hb.tolerance;
    newton.enable_newton_krylov = true;
    newton.krylov_tolerance = std::max(0.1 * hb.tolerance, 1e-10);
    newton.krylov_residual_cache_tolerance = -1.0;
    newton.reuse_jacobian_pattern = false;
    newton.num_nodes = circuit.num_nodes();
    newton.num_branches = circuit.num_branches();
    return newton;
}

// Where the Krylov step fails, the explicit Jacobian goes to preconditioned Krylov
// solvers first and to a direct factorisation last.
LinearSolverStackConfig harmonic_balance_linear_solver(const LinearSolverStackConfig& base,
                                                       const HarmonicBalanceOptions& hb) {
    LinearSolverStackConfig stack = base;
    stack.order = {LinearSolverKind::GMRES};
    stack.fallback_order = {LinearSolverKind::BiCGSTAB, LinearSolverKind::SparseLU};
    stack.allow_fallback = true;
    stack.auto_select = false;
    IterativeSolverConfig& krylov = stack.iterative_config;
    krylov.max_iterations = std::max(krylov.max_iterations, 300);
    krylov.tolerance = std::max(0.1 * hb.tolerance, 1e-10);
    krylov.restart = std::max(krylov.restart, 40);
    krylov.preconditioner = IterativeSolverConfig::PreconditionerKind::ILUT;
    return stack;
}

// x0 in every sample, or, when asked, the states of one period of a transient from x0 on
// the sample grid; a transient that fails or stores too few states leaves x0.
Eigen::VectorXd initial_samples(Circuit& circuit, const SimulationOptions& base, const Eigen::VectorXd& x0,
                                const HarmonicBalanceOptions& hb, int num_samples, const AnalysisClaim& claim) {
    Eigen::VectorXd samples = x0.replicate(num_samples, 1);
    if (!hb.initialize_from_transient) {
        return samples;
    }
    SimulationOptions seed = base;
    seed.tstart = 0.0;
    seed.tstop = hb.period;
    seed.dt = hb.period / num_samples;
    seed.dt_min = seed.dt;
    seed.dt_max = seed.dt;
    seed.adaptive_timestep = false;
    seed.enable_bdf_order_control = false;
    seed.newton_options.num_nodes = circuit.num_nodes();
    seed.newton_options.num_branches = circuit.num_branches();
    Simulator seeder(circuit, seed, claim);
    const SimulationResult run = seeder.run_transient(x0, {}, {}, nullptr);
    if (!run.success || run.states.size() < static_cast<std::size_t>(num_samples)) {
        return samples;
    }
    const Eigen::Index n = x0.size();
    for (int j = 0; j < num_samples; ++j) {
        samples.segment(j * n, n) = run.states[static_cast<std::size_t>(j)];
    }
    return samples;
}

}  // namespace

HarmonicBalanceResult Simulator::run_harmonic_balance(const HarmonicBalanceOptions& hb) {
    const AnalysisHold hold(*this);
    return detail::from_dc_operating_point<HarmonicBalanceResult>(
        solve_dc_point(), [&](const Eigen::VectorXd& x0) { return harmonic_balance_from_state(x0, hb, hold.claim()); });
}

HarmonicBalanceResult Simulator::run_harmonic_balance(const Eigen::VectorXd& x0, const HarmonicBalanceOptions& hb) {
    const AnalysisHold hold(*this);
    return harmonic_balance_from_state(x0, hb, hold.claim());
}

HarmonicBalanceResult Simulator::harmonic_balance_from_state(const Eigen::VectorXd& x0,
                                                             const HarmonicBalanceOptions& hb,
                                                             const AnalysisClaim& claim) {
    HarmonicBalanceResult result;
    if (detail::refuse_inputs(result, hb.period, x0, circuit.system_size(),
                              SimulationDiagnosticCode::HarmonicInvalidPeriod,
                              "Harmonic balance requires a positive finite period",
                              SimulationDiagnosticCode::HarmonicInvalidInitialState)) {
        return result;
    }

    const int num_samples = std::max(hb.num_samples, 3);
    HarmonicBalanceSystem system(circuit, hb.period, num_samples, options.newton_options.jfnk_epsilon);
    result.sample_times = system.sample_times();

    const Eigen::VectorXd guess = initial_samples(circuit, options, x0, hb, num_samples, claim);

    NewtonRaphsonSolver<RuntimeLinearSolver> solver(
        harmonic_balance_newton_options(options.newton_options, hb, circuit));
    solver.linear_solver().set_config(harmonic_balance_linear_solver(options.linear_solver, hb));
    NewtonResult solved = solver.solve(
        guess,
        [&](const Eigen::VectorXd& X, Eigen::VectorXd& F, SparseMatrix& J) { system.hb_system_callback(X, F, J); },
        [&](const Eigen::VectorXd& X, Eigen::VectorXd& F) { system.evaluate_hb_residual(X, F); });

    result.iterations = solved.iterations;
    result.residual_norm = solved.final_residual;
    result.solution = std::move(solved.solution);
    if (solved.status == SolverStatus::Success) {
        result.success = true;
        result.message = "Harmonic balance converged";
    } else {
        result.diagnostic = SimulationDiagnosticCode::HarmonicSolverFailure;
        result.message = "HB solver failed: " + solved.error_message;
    }
    return result;
}

}  // namespace tarvex::v1
