/*
 * Finds a DC operating point by Newton's method and falls back on continuation when a plain solve
 * fails. solve builds a start vector from the warm start or the initialisation settings. It then
 * runs the one configured strategy or, under Auto, the chain of direct solve, Gmin stepping,
 * source stepping, pseudo-transient and random restarts until one succeeds. Gmin and
 * pseudo-transient wrap the caller's system function in lambdas that add a diagonal conductance
 * through a shared scratch Jacobian, while source stepping solves a scaled system with its own
 * Newton solver. Each strategy packs its outcome and the linear solver's telemetry into a
 * DCAnalysisResult.
 */
#include "tarvex/solvers/dc/dc_convergence_solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "tarvex/solvers/newton/residual_convergence.hpp"
#include "tarvex/solvers/euclidean_norm.hpp"

namespace tarvex::v1 {

namespace {

template <typename Policy>
LinearSolverTelemetry telemetry_of(const NewtonRaphsonSolver<Policy>& newton) {
    // The check is made at compile time, and a policy without a telemetry() member reports default
    // telemetry.
    if constexpr (requires(const Policy& policy) { policy.telemetry(); }) {
        return newton.linear_solver().telemetry();
    } else {
        return {};
    }
}

// The bookkeeping every strategy but the random restarts shares.
template <typename Policy>
DCAnalysisResult strategy_outcome(DCStrategy used, NewtonResult newton_result, int iterations, bool success,
                                  std::string message, const NewtonRaphsonSolver<Policy>& newton) {
    // Random restarts fill their result themselves and leave strategy_used at Direct.
    DCAnalysisResult result;
    result.newton_result = std::move(newton_result);
    result.strategy_used = used;
    result.total_newton_iterations = iterations;
    result.success = success;
    result.message = std::move(message);
    result.linear_solver_telemetry = telemetry_of(newton);
    return result;
}

// Uniform on [-range, range), from the generator's raw 64-bit output only: the standard
// distributions may map the same draws to different values in different libraries, and a
// seed must give the same start vectors everywhere.
double uniform_voltage(std::mt19937_64& generator, double range) {
    // Shifting out 11 bits leaves 53, which a double holds exactly; scaling by 2^-53 maps the
    // largest draw to 1 - 2^-53, which is below 1.
    const double unit = static_cast<double>(generator() >> 11) * 0x1.0p-53;  // [0, 1), 53 bits
    const double low = -range;
    const double high = range;
    const double value = low + (high - low) * unit;
    // The product can round up onto the open end.
    if (low < high && value >= high) {
        // This is the largest double below high; with range 0, low equals high and every draw
        // returns 0.
        return std::nextafter(high, low);
    }
    return value;
}

// Where the only linear solvers configured are Krylov solvers, and one failed to solve the
// circuit's own system at the start point, every strategy ends on a solve of that system too
// (its shunts or scales gone); each would spend its whole budget of solves and fail as well.
bool krylov_cannot_solve(const std::optional<LinearSolverStackConfig>& stack, const NewtonResult& direct) {
    // Only a direct solve whose linear solve failed on its first iteration, with no overflow,
    // counts here; an empty fallback_order passes its all_of check trivially.
    if (!stack || stack->order.empty() || !direct.linear_solve_failed || direct.iterations != 1 ||
        direct.overflow.found()) {
        return false;
    }
    const auto krylov = [](LinearSolverKind kind) {
        return kind == LinearSolverKind::GMRES || kind == LinearSolverKind::BiCGSTAB || kind == LinearSolverKind::CG;
    };
    return std::all_of(stack->order.begin(), stack->order.end(), krylov) &&
           std::all_of(stack->fallback_order.begin(), stack->fallback_order.end(), krylov);
}

// Rejects negative counts before any vector is sized from them.
void check_counts(int n, int m) {
    if (n < 0 || m < 0) {
        throw std::invalid_argument("DC analysis needs non-negative node and branch counts");
    }
}

}  // namespace

// The generator is seeded here and seeded again on each call to try_random_restarts.
template <typename Policy>
DCConvergenceSolver<Policy>::DCConvergenceSolver(const DCConvergenceConfig& config)
    : dc_config(config),
      stepper(config.gmin_config),
      source(config.source_config),
      pseudo(config.pseudo_config),
      init(config.init_config),
      generator(config.init_config.random_seed) {}

template <typename Policy>
void DCConvergenceSolver<Policy>::apply_linear_stack(NewtonSolver& newton) const {
    // The stored stack is applied only when the policy has set_config and a stack is set;
    // otherwise the solver's linear settings stay as they were.
    if constexpr (requires(Policy& policy, const LinearSolverStackConfig& stack) { policy.set_config(stack); }) {
        if (linear_stack) {
            newton.linear_solver().set_config(*linear_stack);
        }
    }
}

template <typename Policy>
Eigen::VectorXd DCConvergenceSolver<Policy>::build_initial_guess(int n, int m) const {
    check_counts(n, m);
    // Node entries take default_voltage unless use_zero_init is set, and branch entries stay 0;
    // for example, n 3, m 1 and default 0.5 give [0.5, 0.5, 0.5, 0]. The cast before the sum keeps
    // n + m out of int arithmetic.
    Eigen::VectorXd guess = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n) + m);
    if (!init.use_zero_init) {
        guess.head(n).setConstant(init.default_voltage);
    }
    return guess;
}

template <typename Policy>
DCAnalysisResult DCConvergenceSolver<Policy>::solve(int n, int m, NewtonSolver& newton,
                                                    const SystemFunction& system, const ResidualFunction& residual) {
    check_counts(n, m);
    apply_linear_stack(newton);

    const Eigen::Index size = static_cast<Eigen::Index>(n) + m;
    Eigen::VectorXd x0;
    // A warm start of the wrong length still seeds the overlap: with size 5 and 3 stored entries,
    // the first 3 come from it and the last 2 from the fresh guess, and a longer one is cut to
    // size.
    if (!init.use_warm_start || warm_start.size() == 0) {
        x0 = build_initial_guess(n, m);
    } else if (warm_start.size() == size) {
        x0 = warm_start;
    } else {
        x0 = build_initial_guess(n, m);
        const Eigen::Index head = std::min(size, warm_start.size());
        x0.head(head) = warm_start.head(head);
    }

    switch (dc_config.strategy) {
    case DCStrategy::Direct:
        return try_direct(x0, newton, system, residual);
    case DCStrategy::GminStepping:
        return try_gmin(x0, n, newton, system, residual);
    case DCStrategy::SourceStepping:
        // Without a scaled system the result stays at its defaults: not successful, strategy
        // Direct and no iterations.
        if (!scaled_system) {
            DCAnalysisResult result;
            result.message = "Source stepping requires scaled system function";
            return result;
        }
        return try_source_stepping(x0, scaled_system);
    case DCStrategy::PseudoTransient:
        return try_pseudo_transient(x0, n, newton, system, residual);
    case DCStrategy::Auto: {
        DCAnalysisResult result = try_direct(x0, newton, system, residual);
        // Kept here because the later strategies overwrite result.
        const NumericOverflow direct_overflow = result.newton_result.overflow;
        // Stops the chain before Gmin stepping and the rest, each of which would fail on the same
        // linear solve.
        if (!result.success && krylov_cannot_solve(linear_stack, result.newton_result)) {
            result.message += "; the iterative linear solvers configured cannot solve the circuit's system, so no "
                              "other strategy can succeed";
            return result;
        }
        // Each later strategy restarts from the same x0, not from where the previous one stopped.
        if (!result.success) {
            result = try_gmin(x0, n, newton, system, residual);
        }
        if (!result.success && scaled_system) {
            result = try_source_stepping(x0, scaled_system);
        }
        if (!result.success) {
            result = try_pseudo_transient(x0, n, newton, system, residual);
        }
        if (!result.success && dc_config.enable_random_restart) {
            result = try_random_restarts(n, m, newton, system, residual);
        }
        // The solution overflowing a double is why the chain failed, whatever the last strategy met.
        if (!result.success && !result.newton_result.overflow.found()) {
            result.newton_result.overflow = direct_overflow;
        }
        return result;
    }
    }
    // Reached only for a strategy value outside the enumerators.
    return DCAnalysisResult();
}

template <typename Policy>
DCAnalysisResult DCConvergenceSolver<Policy>::try_direct(const Eigen::VectorXd& x0, NewtonSolver& newton,
                                                         const SystemFunction& system,
                                                         const ResidualFunction& residual) {
    NewtonResult solved = newton.solve(x0, system, residual);
    const bool success = solved.success();
    const int iterations = solved.iterations;
    std::string message = success ? "Direct solve succeeded" : "Direct solve failed: " + solved.error_message;
    return strategy_outcome(DCStrategy::Direct, std::move(solved), iterations, success, std::move(message), newton);
}

template <typename Policy>
void DCConvergenceSolver<Policy>::evaluate_with_shunt(const SystemFunction& system, const Eigen::VectorXd& x,
                                                      Eigen::VectorXd& f, int n, double shunt, SparseMatrix& J) {
    // The unshifted Jacobian goes into the member base_jacobian and is compressed, and
    // diagonal_shift writes J from it, n and the shunt. own_residual_converged shares
    // base_jacobian, so the two must not run at the same time.
    system(x, f, base_jacobian);
    base_jacobian.makeCompressed();
    diagonal_shift.apply(base_jacobian, n, shunt, J);
}

template <typename Policy>
typename DCConvergenceSolver<Policy>::SystemFunction DCConvergenceSolver<Policy>::gmin_system(
    int n, double gmin, const SystemFunction& system) {
    // The residual is left alone: a converged point satisfies the circuit's own equations,
    // and the shunt only conditions the Newton steps.
    return [this, n, gmin, &system](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
        // The lambda holds this and system by reference, so it must not outlive either.
        evaluate_with_shunt(system, x, f, n, gmin, J);
    };
}

template <typename Policy>
NewtonResult DCConvergenceSolver<Policy>::gmin_solve_step(const Eigen::VectorXd& x, int n, NewtonSolver& newton,
                                                          const SystemFunction& system,
                                                          const ResidualFunction& residual) {
    // The shunt is in the Jacobian only, so the residual needs no wrapping.
    NewtonResult solved = newton.solve(x, gmin_system(n, stepper.current_gmin(), system), residual);
    gmin_iterations += solved.iterations;
    return solved;
}

template <typename Policy>
DCAnalysisResult DCConvergenceSolver<Policy>::try_gmin(const Eigen::VectorXd& x0, int n, NewtonSolver& newton,
                                                       const SystemFunction& system,
                                                       const ResidualFunction& residual) {
    // Reset here because gmin_solve_step adds to it on every call the stepper makes.
    gmin_iterations = 0;
    NewtonResult solved = stepper.execute(
        x0, [&](const Eigen::VectorXd& x) { return gmin_solve_step(x, n, newton, system, residual); });
    const bool success = solved.success();
    std::string message = success ? "Gmin stepping succeeded" : "Gmin stepping failed: " + solved.error_message;
    return strategy_outcome(DCStrategy::GminStepping, std::move(solved), gmin_iterations, success, std::move(message),
                            newton);
}

template <typename Policy>
typename DCConvergenceSolver<Policy>::SystemFunction DCConvergenceSolver<Policy>::scaled_source_system(
    double scale, const ScaledSystemFunction& scaled) const {
    // Captures scaled by reference, so the lambda must not outlive it.
    return [scale, &scaled](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) { scaled(x, f, J, scale); };
}

template <typename Policy>
NewtonResult DCConvergenceSolver<Policy>::source_solve_step(const Eigen::VectorXd& x, double scale,
                                                            NewtonSolver& newton,
                                                            const ScaledSystemFunction& scaled) const {
    // No residual function is passed here, unlike in the other strategies.
    return newton.solve(x, scaled_source_system(scale, scaled));
}

template <typename Policy>
DCAnalysisResult DCConvergenceSolver<Policy>::try_source_stepping(const Eigen::VectorXd& x0,
                                                                  const ScaledSystemFunction& scaled) {
    // This strategy runs on a separate Newton solver with default options, not the caller's, so
    // the caller's Newton settings do not apply and the telemetry reported is this solver's.
    NewtonSolver newton{NewtonOptions()};
    apply_linear_stack(newton);
    source_records.clear();

    double scale = source.initial_scale;
    double step = source.initial_step;
    int failures = 0;
    int count = 0;
    int iterations = 0;
    Eigen::VectorXd x = x0;
    NewtonResult reported;
    bool success = false;
    std::string reason;

    // Every pass counts towards max_steps, so the loop ends whatever the settings.
    while (true) {
        // A full-scale solve closes every run that failures do not stop, including when max_steps
        // cuts the ramp short, and it repeats scale 1.0 even when the last step already reached
        // it. With the defaults, targets 0.25, 0.625 and 1.0 succeed as the step grows through
        // 0.25, 0.375 and 0.5, and then the final solve repeats scale 1.0 from that solution.
        if (scale >= source.final_scale || count >= source.max_steps) {
            reported = source_solve_step(x, source.final_scale, newton, scaled);
            iterations += reported.iterations;
            success = reported.success();
            if (!success) {
                reason = "Final solve at full scale failed";
            }
            break;
        }
        const double target = std::min(scale + step, source.final_scale);
        NewtonResult solved = source_solve_step(x, target, newton, scaled);
        iterations += solved.iterations;
        if (source.enable_logging) {
            source_records.push_back(
                {count, target, step, solved.success(), solved.iterations, solved.final_residual});
        }
        // A failure keeps x and scale and halves the step by default. A step of 0.25 failing five
        // times in a row reaches 0.0078125, below min_step 0.01, and that reason is reported ahead
        // of the five-failure limit because it is tested first.
        if (!solved.success()) {
            step *= source.step_decrease;
            ++failures;
            if (step < source.min_step) {
                reason = "step size below minimum";
            } else if (failures >= source.max_failures) {
                reason = "max consecutive failures reached";
            }
            if (!reason.empty()) {
                // The failing step's result is reported, not the last successful one.
                reported = std::move(solved);
                break;
            }
        } else {
            // The swap hands the solution to x, and the old x left in solved is discarded.
            x.swap(solved.solution);
            step = std::min(source.max_step, step * source.step_increase);
            failures = 0;
            scale = target;
        }
        ++count;
    }

    std::string message = success ? "Source stepping succeeded" : "Source stepping failed: " + reason;
    return strategy_outcome(DCStrategy::SourceStepping, std::move(reported), iterations, success, std::move(message),
                            newton);
}

template <typename Policy>
typename DCConvergenceSolver<Policy>::SystemFunction DCConvergenceSolver<Policy>::pseudo_transient_system(
    int n, double dt, const SystemFunction& system) {
    return [this, n, dt, &system](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
        // Backward-Euler conductance of the pseudo capacitor: the defaults of 1e-9 F over dt 1e-9
        // s give 1 S, falling to 1e-12 S once dt reaches max_dt 1000 s.
        const double conductance = pseudo.pseudo_capacitance / dt;
        evaluate_with_shunt(system, x, f, n, conductance, J);
        // The Jacobian carries the conductance as the shunt, and f carries the matching current,
        // the conductance times the change since previous_point.
        add_pseudo_currents(x, f, n, conductance);
    };
}

template <typename Policy>
void DCConvergenceSolver<Policy>::add_pseudo_currents(const Eigen::VectorXd& x, Eigen::VectorXd& f, int n,
                                                      double conductance) const {
    // Every vector's length caps the rows, so a short vector limits the correction instead of
    // being overrun.
    const Eigen::Index rows = std::min({static_cast<Eigen::Index>(n), f.size(), x.size(), previous_point.size()});
    for (Eigen::Index i = 0; i < rows; ++i) {
        f[i] += conductance * (x[i] - previous_point[i]);
    }
}

template <typename Policy>
typename DCConvergenceSolver<Policy>::ResidualFunction DCConvergenceSolver<Policy>::pseudo_transient_residual(
    int n, double dt, const ResidualFunction& residual) {
    // An empty residual stays empty rather than wrapping a null function.
    if (!residual) {
        return {};
    }
    return [this, n, dt, &residual](const Eigen::VectorXd& x, Eigen::VectorXd& f) {
        residual(x, f);
        add_pseudo_currents(x, f, n, pseudo.pseudo_capacitance / dt);
    };
}

template <typename Policy>
NewtonResult DCConvergenceSolver<Policy>::pseudo_solve_step(const Eigen::VectorXd& x, double dt, int n,
                                                            NewtonSolver& newton, const SystemFunction& system,
                                                            const ResidualFunction& residual) {
    NewtonResult solved =
        newton.solve(x, pseudo_transient_system(n, dt, system), pseudo_transient_residual(n, dt, residual));
    if (solved.success()) {
        // Only a converged solve moves the anchor, so a failed step retries from the same point
        // with a smaller dt.
        previous_point = solved.solution;
    }
    return solved;
}

template <typename Policy>
bool DCConvergenceSolver<Policy>::own_residual_converged(const Eigen::VectorXd& x, const SystemFunction& system,
                                                         double tolerance) {
    // Leaves the unwrapped residual in base_residual, which try_pseudo_transient reads right after
    // this call.
    system(x, base_residual, base_jacobian);
    return residual_converged(base_residual, base_jacobian, x, tolerance, ResidualNorm::Euclidean,
                              convergence_scratch);
}

template <typename Policy>
DCAnalysisResult DCConvergenceSolver<Policy>::try_pseudo_transient(const Eigen::VectorXd& x0, int n,
                                                                   NewtonSolver& newton,
                                                                   const SystemFunction& system,
                                                                   const ResidualFunction& residual) {
    pseudo_records.clear();
    Eigen::VectorXd x = x0;
    // The first pseudo step is anchored at the start point.
    previous_point = x0;
    double dt = pseudo.initial_dt;
    int step = 0;
    int iterations = 0;
    double last_residual = 0.0;
    bool success = false;
    std::string reason;

    while (step < pseudo.max_iterations) {
        NewtonResult solved = pseudo_solve_step(x, dt, n, newton, system, residual);
        iterations += solved.iterations;
        if (pseudo.enable_logging) {
            pseudo_records.push_back({step, dt, solved.final_residual, solved.success(), solved.iterations});
        }
        ++step;
        if (!solved.success()) {
            // From initial_dt 1e-9 with the default halving, 20 failures without a success in
            // between drop dt to about 9.5e-16, below min_dt 1e-15.
            dt *= pseudo.dt_decrease;
            // A NaN step counts as below the minimum.
            if (!(dt >= pseudo.min_dt)) {
                reason = "Pseudo-dt below minimum";
                break;
            }
            continue;
        }
        const double change = euclidean_norm(solved.solution - x);
        x.swap(solved.solution);
        last_residual = solved.final_residual;
        const double threshold = pseudo.convergence_threshold;
        // The converged Newton solve has already tested the wrapped residual, round-off
        // aware; its norm alone would keep a circuit with large row terms from ever passing.
        // The pseudo capacitances still carry current while dt is small: the point is the
        // operating point only when the unwrapped residual is converged as well.
        if (change < threshold) {
            if (own_residual_converged(x, system, threshold)) {
                last_residual = euclidean_norm(base_residual);
                success = true;
                break;
            }
        }
        // Any accepted step that does not finish the loop doubles dt by default, up to max_dt.
        dt = std::min(pseudo.max_dt, dt * pseudo.dt_increase);
    }
    if (!success && reason.empty()) {
        reason = "Max pseudo-transient iterations reached";
    }

    // The result is built by hand from the last accepted point (x0 when there was none), a status
    // and the final residual; the summed iterations go into the DCAnalysisResult only.
    NewtonResult reported;
    reported.solution = std::move(x);
    reported.status = success ? SolverStatus::Success : SolverStatus::MaxIterationsReached;
    reported.final_residual = last_residual;
    reported.history.set_final_status(reported.status);
    if (!success) {
        reported.error_message = reason;
    }
    std::string message = success ? "Pseudo-transient succeeded" : "Pseudo-transient failed: " + reason;
    return strategy_outcome(DCStrategy::PseudoTransient, std::move(reported), iterations, success,
                            std::move(message), newton);
}

template <typename Policy>
DCAnalysisResult DCConvergenceSolver<Policy>::try_random_restarts(int n, int m, NewtonSolver& newton,
                                                                  const SystemFunction& system,
                                                                  const ResidualFunction& residual) {
    check_counts(n, m);
    // Reseeding makes every call draw the same start vectors for a given seed.
    generator.seed(init.random_seed);
    DCAnalysisResult result;
    // Only the node entries are redrawn, and the branch entries stay 0 for every attempt.
    Eigen::VectorXd x = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n) + m);
    // With max_random_restarts at 0 or less, no attempt runs and the result fails with
    // random_restarts 0.
    for (int attempt = 1; attempt <= init.max_random_restarts; ++attempt) {
        for (int i = 0; i < n; ++i) {
            x[i] = uniform_voltage(generator, init.random_voltage_range);
        }
        result.newton_result = newton.solve(x, system, residual);
        result.random_restarts = attempt;
        // Iterations add up over all attempts, while newton_result holds only the last attempt's.
        result.total_newton_iterations += result.newton_result.iterations;
        if (result.newton_result.success()) {
            result.success = true;
            result.message = "Random restart succeeded on attempt " + std::to_string(attempt);
            break;
        }
    }
    if (!result.success) {
        result.message = "All random restarts failed";
    }
    result.linear_solver_telemetry = telemetry_of(newton);
    return result;
}

// The template definitions live in this file, so only this instantiation is available to other
// files.
template class DCConvergenceSolver<RuntimeLinearSolver>;

}  // namespace tarvex::v1
