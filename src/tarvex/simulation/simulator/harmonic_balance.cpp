#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tarvex/core/virtual_component_checks.hpp"
#include "tarvex/simulation/option_checks.hpp"
#include "tarvex/simulation/simulator/harmonic_balance_solver.hpp"
#include "tarvex/simulation/simulator/harmonic_balance_system.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"
#include "tarvex/simulation/simulator/steady_state_inputs.hpp"

namespace tarvex::v1 {

namespace {

// Newton on the stacked samples, each step solved by preconditioned GMRES on the whole
// Jacobian (HarmonicBalanceLinearSolver): unpreconditioned Jacobian-free steps stall on the
// spread of the harmonics' frequencies once the samples are many.
NewtonOptions harmonic_balance_newton_options(const NewtonOptions& base, const HarmonicBalanceOptions& hb,
                                              const Circuit& circuit) {
    NewtonOptions newton = base;
    newton.max_iterations = hb.max_iterations;
    newton.initial_damping = hb.relaxation;
    newton.min_damping = hb.relaxation;
    newton.auto_damping = false;
    newton.tolerances.residual_tol = hb.tolerance;
    newton.enable_newton_krylov = false;
    newton.krylov_tolerance = std::max(0.1 * hb.tolerance, 1e-10);
    newton.krylov_residual_cache_tolerance = -1.0;
    newton.reuse_jacobian_pattern = false;
    // A residual that stops falling cannot meet the tolerance (one of 0 cannot be met at
    // all): the solve ends there rather than run out its iterations.
    newton.enable_stall_detection = true;
    newton.track_history = true;
    newton.num_nodes = circuit.num_nodes();
    newton.num_branches = circuit.num_branches();
    return newton;
}

// The GMRES of each Newton step: the simulator's iterative settings, with at least 300
// iterations, restarts every 40 or more, and a tolerance a tenth of the analysis's.
IterativeSolverConfig harmonic_balance_krylov(const LinearSolverStackConfig& base, const HarmonicBalanceOptions& hb) {
    IterativeSolverConfig krylov = base.iterative_config;
    krylov.max_iterations = std::max(krylov.max_iterations, 300);
    krylov.tolerance = std::max(0.1 * hb.tolerance, 1e-10);
    krylov.restart = std::max(krylov.restart, 40);
    return krylov;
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

// What ends a Newton solve from inside its callbacks when the run control asks for a stop.
struct HarmonicBalanceStopped {};

// A component that switches the circuit from outside its equations, which harmonic
// balance never runs: the solve would hold its switches where they are and converge to
// that circuit instead.
std::optional<std::string> switching_outside_equations(const Circuit& circuit) {
    // The first acting driver by name, so that the message does not depend on hashing.
    const std::pair<const std::string, std::string>* first_driver = nullptr;
    for (const auto& binding : circuit.switch_driver_bindings) {
        const auto device = circuit.device_index_by_name.find(binding.first);
        if (device == circuit.device_index_by_name.end() || device->second >= circuit.devices.size()) {
            continue;
        }
        const DeviceVariant& driver = circuit.devices[device->second];
        const bool drives = std::holds_alternative<PWMVoltageSource>(driver) ||
                            std::holds_alternative<PulseVoltageSource>(driver);
        if (drives && (first_driver == nullptr || binding.first < first_driver->first)) {
            first_driver = &binding;
        }
    }
    if (first_driver != nullptr) {
        return "source '" + first_driver->first + "' drives switch '" + first_driver->second + "'";
    }
    for (const VirtualComponent& component : circuit.virtual_component_list) {
        const bool acting = component.type == "pwm_generator" || component.type == "fuse" ||
                            component.type == "relay" || component.type == "triac" ||
                            component.type == "thyristor" || component.type == "circuit_breaker";
        if (!acting) {
            continue;
        }
        for (const char* key : {"target_component", "target_component_no", "target_component_nc"}) {
            if (const std::string* target = find_metadata(component, key)) {
                return component.type + " '" + component.name + "' drives switch '" + *target + "'";
            }
        }
    }
    return std::nullopt;
}

// Why the inputs leave nothing to solve, or nothing: a spacing of the samples below the
// smallest step, or a period of more than max_steps_per_period largest steps.
std::optional<std::pair<SimulationDiagnosticCode, std::string>> refused_sampling(const SimulationOptions& options,
                                                                                const HarmonicBalanceOptions& hb,
                                                                                int num_samples) {
    using Code = SimulationDiagnosticCode;
    const double spacing = hb.period / num_samples;
    if (options.dt_min > 0.0 && spacing < options.dt_min) {
        return std::pair{Code::HarmonicInvalidPeriod,
                         "Harmonic balance period (" + detail::message_number(hb.period) + " s) over num_samples (" +
                             std::to_string(num_samples) + ") spaces the samples closer than dt_min (" +
                             detail::message_number(options.dt_min) + " s)"};
    }
    const double largest_step = variable_stepping_in_effect(options) ? options.dt_max : options.dt;
    if (largest_step > 0.0 && hb.period / largest_step > detail::max_steps_per_period) {
        return std::pair{Code::HarmonicInvalidPeriod,
                         "Harmonic balance period (" + detail::message_number(hb.period) + " s) spans more than " +
                             detail::message_number(detail::max_steps_per_period) + " steps of " +
                             detail::message_number(largest_step) + " s"};
    }
    return std::nullopt;
}

// Why the stacked samples would not fit in the byte budget, or nothing. Each sample of each
// unknown holds a value in the iterate, the residual, the Newton step and every vector of
// the Krylov basis, and the Jacobian and its preconditioner about as much again: some
// 3 (restart + 1) doubles, 1 KB at the usual restart of 40, as a run measures.
std::optional<std::string> refused_size(const SimulationOptions& options, const HarmonicBalanceOptions& hb,
                                        int num_samples, Eigen::Index unknowns, std::size_t byte_limit) {
    const double restart = harmonic_balance_krylov(options.linear_solver, hb).restart;
    const double bytes = static_cast<double>(num_samples) * static_cast<double>(unknowns) * 3.0 *
                         (restart + 1.0) * static_cast<double>(sizeof(double));
    if (bytes <= static_cast<double>(byte_limit)) {
        return std::nullopt;
    }
    return "Harmonic balance num_samples (" + std::to_string(num_samples) + ") of " + std::to_string(unknowns) +
           " unknowns needs about " + detail::message_number(bytes) + " bytes, more than the limit of " +
           std::to_string(byte_limit) + " bytes";
}

}  // namespace

HarmonicBalanceResult Simulator::run_harmonic_balance(const HarmonicBalanceOptions& hb,
                                                      tarvex::SimulationControl* control) {
    const AnalysisHold hold(*this);
    return detail::from_dc_operating_point<HarmonicBalanceResult>(solve_dc_point(), [&](const Eigen::VectorXd& x0) {
        return harmonic_balance_from_state(x0, hb, control, hold.claim());
    });
}

HarmonicBalanceResult Simulator::run_harmonic_balance(const Eigen::VectorXd& x0, const HarmonicBalanceOptions& hb,
                                                      tarvex::SimulationControl* control) {
    const AnalysisHold hold(*this);
    return harmonic_balance_from_state(x0, hb, control, hold.claim());
}

HarmonicBalanceResult Simulator::harmonic_balance_from_state(const Eigen::VectorXd& x0,
                                                             const HarmonicBalanceOptions& hb,
                                                             tarvex::SimulationControl* control,
                                                             const AnalysisClaim& claim) {
    HarmonicBalanceResult result;
    if (detail::refuse_inputs(result, hb.period, x0, circuit.system_size(),
                              SimulationDiagnosticCode::HarmonicInvalidPeriod,
                              "Harmonic balance requires a positive finite period",
                              SimulationDiagnosticCode::HarmonicInvalidInitialState)) {
        return result;
    }
    const int num_samples = harmonic_balance_sample_count(hb);
    if (auto refused = refused_sampling(options, hb, num_samples)) {
        result.diagnostic = refused->first;
        result.message = std::move(refused->second);
        return result;
    }
    if (std::optional<std::string> too_large =
            refused_size(options, hb, num_samples, circuit.system_size(), output_byte_limit)) {
        result.diagnostic = SimulationDiagnosticCode::HarmonicInvalidPeriod;
        result.message = std::move(*too_large);
        return result;
    }
    if (std::string refusal = virtual_component_refusal(circuit); !refusal.empty()) {
        result.diagnostic = SimulationDiagnosticCode::HarmonicSolverFailure;
        result.message = std::move(refusal);
        return result;
    }
    if (std::optional<std::string> driver = switching_outside_equations(circuit)) {
        result.diagnostic = SimulationDiagnosticCode::HarmonicSolverFailure;
        result.message = "Harmonic balance cannot follow switching outside the circuit equations: " + *driver;
        return result;
    }
    const auto stopped = [&result] {
        result.success = false;
        result.diagnostic = SimulationDiagnosticCode::UserStopRequested;
        result.message = "Harmonic balance stopped by user";
        return result;
    };
    if (detail::stop_requested(control)) {
        return stopped();
    }

    HarmonicBalanceSystem system(circuit, hb.period, num_samples, options.newton_options.jfnk_epsilon);
    result.sample_times = system.sample_times();

    const Eigen::VectorXd guess = initial_samples(circuit, options, x0, hb, num_samples, claim);

    NewtonRaphsonSolver<HarmonicBalanceLinearSolver> solver(
        harmonic_balance_newton_options(options.newton_options, hb, circuit));
    solver.linear_solver().use(system, harmonic_balance_krylov(options.linear_solver, hb));
    // Every Newton iteration evaluates the residual, so polling there stops a long solve
    // within one evaluation.
    const auto poll = [control] {
        if (detail::stop_requested(control)) {
            throw HarmonicBalanceStopped{};
        }
    };
    NewtonResult solved;
    try {
        solved = solver.solve(
            guess,
            [&](const Eigen::VectorXd& X, Eigen::VectorXd& F, SparseMatrix& J) {
                poll();
                system.linearize(X, F, J);
            },
            [&](const Eigen::VectorXd& X, Eigen::VectorXd& F) {
                poll();
                system.evaluate_hb_residual(X, F);
            });
    } catch (const HarmonicBalanceStopped&) {
        return stopped();
    }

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
