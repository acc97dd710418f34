/*
 * Handles a transient run's failed and rejected steps and the recovery that follows them. When a
 * Newton solve fails, handle_failed_attempt asks the recovery manager for a plan and turns it into
 * the next step length through apply_recovery_stage; the stage may loosen Newton options, switch
 * to a stiff integrator, regularize device models, raise a shunt gmin or back off around switching
 * sources. Once retries run out, handle_exhausted_step chooses between holding the previous state,
 * a global recovery pass and failing the run. The methods share the recovery and step records,
 * simulator.transient_gmin and the solver's Newton options; any change to the options sets
 * recovery.newton_options_changed so that restore_newton_options can put the saved ones back.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "tarvex/simulation/simulator/analysis_messages.hpp"
#include "tarvex/simulation/simulator/overflow_cause.hpp"
#include "tarvex/simulation/simulator/transient_run.hpp"
#include "tarvex/simulation/stepping/switching_profile.hpp"
#include "tarvex/solvers/newton/newton_hardening.hpp"

namespace tarvex::v1 {

namespace {

// Cap on recovery.hold_count: once it reaches this, handle_exhausted_step no longer holds and goes
// to global recovery or failure.
constexpr int max_consecutive_holds = 128;

// As a standard output stream writes them (six significant digits).
std::string label_number(double value) {
    // For example 0.25 gives "0.25" and 1e-9 gives "1e-09".
    std::ostringstream text;
    text << value;
    return text.str();
}

// Newton options in force for one solve; the earlier ones come back however it ends.
class NewtonOptionsScope {
public:
    // The during options take effect as soon as the scope is built; `after` is held by reference,
    // so the caller's object must outlive the scope.
    NewtonOptionsScope(NonlinearSolveService& solver, const NewtonOptions& during, const NewtonOptions& after)
        : solver(solver), after(after) {
        solver.set_newton_options(during);
    }
    NewtonOptionsScope(const NewtonOptionsScope&) = delete;
    NewtonOptionsScope& operator=(const NewtonOptionsScope&) = delete;
    // Runs on every exit, so options the body set directly on the solver are overwritten as well.
    ~NewtonOptionsScope() { solver.set_newton_options(after); }

private:
    NonlinearSolveService& solver;
    const NewtonOptions& after;
};

}  // namespace

// A cooldown already running is neither extended nor restarted, and one that starts lasts at least
// one step even when cooldown_steps is zero or negative.
void TransientRun::start_stiffness_cooldown() {
    if (options.stiffness_config.enable && recovery.cooldown <= 0) {
        recovery.cooldown = std::max(options.stiffness_config.cooldown_steps, 1);
    }
}

void TransientRun::raise_transient_gmin() {
    const FallbackPolicyOptions& policy = options.fallback_policy;
    double& gmin = simulator.transient_gmin;
    // Starts at gmin_initial and grows geometrically without falling below it: with initial 1e-12
    // and growth 10, a gmin of 1e-9 becomes 1e-8, and no value passes gmin_max.
    const double g = gmin > 0.0 ? std::max(gmin * policy.gmin_growth, policy.gmin_initial) : policy.gmin_initial;
    gmin = std::min(g, policy.gmin_max);
}

// Has an effect only while a stiffness cooldown runs. A step that ends at an event counts as next
// to it on its first two attempts only (retry 0 and 1); there the length is kept and only the
// order or integrator profile is applied, with a trace.
double TransientRun::apply_stiffness_profile(double dt) {
    const StiffnessConfig& stiffness = options.stiffness_config;
    if (!stiffness.enable || recovery.cooldown <= 0) {
        return dt;
    }
    const bool next_to_event = step.ends_at_event && step.retry < 2;
    // A retry after an error rejection keeps the length the error asked for.
    if (step.retry > 0 && recovery.retry_after_failed_solve && !next_to_event) {
        // For example dt 1e-6 with dt_backoff 0.5 and a floor of 1e-9 gives 5e-7 before fit_step.
        dt = fit_step(std::max(dt * stiffness.dt_backoff, bounds.dt_floor));
        trace(FallbackReasonCode::StiffnessBackoff, SolverStatus::Success, dt, "dt_backoff");
    }
    if (order_control) {
        BDFOrderController& orders = simulator.bdf_controller;
        const int previous = orders.order;
        orders.cap_order(stiffness.max_bdf_order);
        if (next_to_event && stiffness.max_bdf_order < previous) {
            trace(FallbackReasonCode::StiffnessBackoff, SolverStatus::Success, dt, "discontinuity_bdf_profile");
        }
    } else if (stiffness.switch_integrator && !stepper.method_held()) {
        stepper.hold_method(stiffness.stiff_integrator);
        if (next_to_event) {
            trace(FallbackReasonCode::StiffnessBackoff, SolverStatus::Success, dt, "discontinuity_stiff_profile");
        }
    }
    return dt;
}

void TransientRun::note_accepted_iterations(int iterations) {
    const StiffnessConfig& stiffness = options.stiffness_config;
    if (!stiffness.enable) {
        return;
    }
    // Counts consecutive accepted steps that needed at least the threshold number of iterations; a
    // lighter step resets the count.
    recovery.newton_streak = iterations >= stiffness.newton_iter_threshold ? recovery.newton_streak + 1 : 0;
    if (recovery.newton_streak >= stiffness.newton_streak_threshold) {
        recovery.cooldown = stiffness.cooldown_steps;
    }
    if (stiffness.monitor_conditioning &&
        simulator.services.linear_solve->linear_solver().telemetry().last_error >
            stiffness.conditioning_error_threshold) {
        recovery.cooldown = stiffness.cooldown_steps;
    }
    // The decrement follows a restart in the same call, so a freshly set cooldown leaves
    // cooldown_steps - 1 steps. The integrator is released only on a call that finds the cooldown
    // already below 1, and only when the hold came from the stiffness switch rather than BDF order
    // control.
    if (recovery.cooldown >= 1) {
        --recovery.cooldown;
    } else if (stepper.method_held() && stiffness.switch_integrator && !order_control) {
        stepper.release_method();
    }
}

void TransientRun::note_failed_solve() {
    // The streak is cleared by hold_advance and run_global_recovery; unlike
    // start_stiffness_cooldown, reaching the threshold overwrites a running cooldown.
    ++recovery.rejection_streak;
    const StiffnessConfig& stiffness = options.stiffness_config;
    if (stiffness.enable && recovery.rejection_streak >= stiffness.rejection_streak_threshold) {
        recovery.cooldown = stiffness.cooldown_steps;
    }
}

void TransientRun::retry_with_plain_newton(double dt, NewtonResult& last) {
    // A singular system or an invalid split is not a question of how Newton steps.
    if (last.status != SolverStatus::MaxIterationsReached && last.status != SolverStatus::ConvergenceStall &&
        last.status != SolverStatus::Diverging) {
        return;
    }
    // At a commutation the residual says nothing of progress: a line search or trust region
    // crawls, while full steps limited per unknown flip the devices in a few iterations.
    NonlinearSolveService& solver = *simulator.services.nonlinear_solve;
    const NewtonOptions current = solver.newton_options();
    NewtonOptions plain = current;
    // The hardened copy is the base for both retries below, while `current` is kept to be
    // restored.
    harden_newton_options(plain, 200);
    // No unknown is limited below the scale the circuit works at (24 kA at 20 A an iteration).
    const Eigen::Index nodes = std::min<Eigen::Index>(circuit.num_nodes(), x.size());
    const Eigen::Index branches = std::min<Eigen::Index>(circuit.num_branches(), x.size() - nodes);
    if (nodes > 0) {
        // The limit is raised to the largest magnitude present: a limit of 5 V with a node at 800
        // V becomes 800 V. It is never lowered.
        plain.max_voltage_step = std::max(plain.max_voltage_step, x.head(nodes).cwiseAbs().maxCoeff());
    }
    if (branches > 0) {
        plain.max_current_step = std::max(plain.max_current_step, x.segment(nodes, branches).cwiseAbs().maxCoeff());
    }
    // Full, undamped Newton steps with every acceleration off.
    plain.initial_damping = 1.0;
    plain.auto_damping = false;
    plain.enable_trust_region = false;
    plain.enable_anderson = false;
    plain.enable_broyden = false;
    plain.enable_newton_krylov = false;
    // Whatever solve_attempt does, the solver gets `current` back when this function returns.
    const NewtonOptionsScope scope(solver, plain, current);
    solve_attempt(last, dt);
    // The unlimited retry runs only when the limited one failed and limiting was in fact on.
    if (!last.success() && plain.enable_limiting) {
        // Even that may be far too small; piecewise-linear devices let unlimited steps land.
        plain.enable_limiting = false;
        // Set directly on the solver; the scope still restores `current` afterwards.
        solver.set_newton_options(plain);
        solve_attempt(last, dt);
    }
    // `last` holds the final attempt's result whether or not it converged.
    if (last.success()) {
        trace(FallbackReasonCode::NewtonFailure, last.status, dt, "recovery_plain_newton");
    }
}

// The first overflow of a step is recorded in step.overflow and allows one more attempt; an
// overflow met while step.overflow already holds one counts as persistent.
bool TransientRun::overflow_persists(const NewtonResult& r) {
    if (!r.overflow.found()) {
        return false;
    }
    if (step.overflow.found()) {
        return true;
    }
    step.overflow = r.overflow;
    return false;
}

bool TransientRun::stands_without_shunt(NewtonResult& r, double dt) {
    const double shunt = simulator.transient_gmin;
    simulator.transient_gmin = 0.0;
    // `unshunted` is a reused result buffer; the attempt runs at the step's dt with no shunt at
    // all.
    solve_attempt(unshunted, dt);
    if (unshunted.success() || unshunted.overflow.found()) {
        // The unshunted outcome replaces r and transient_gmin stays zero: a success stands without
        // the shunt, and an overflow is reported as what the circuit does without it.
        swap_results(r, unshunted);
        return r.success();
    }
    // It fails to converge without the shunt, not for its range: the shunt stays a convergence aid.
    simulator.transient_gmin = shunt;
    return true;
}

// Returns the length for the next attempt. With no plan length it halves the step: context.dt 1e-6
// and plan.dt 0 give 5e-7, raised to the floor and fitted.
double TransientRun::handle_failed_attempt(const StepAttemptContext& context, const NewtonResult& r) {
    if (r.status == SolverStatus::SingularMatrix) {
        recovery.singular_attempt = true;
    }
    const RecoveryPlan plan = simulator.services.recovery_manager->plan(context);
    simulator.services.telemetry_collector->on_step_rejected(plan);

    double next = plan.dt > 0.0 ? plan.dt : 0.5 * context.dt;
    next = fit_step(std::max(next, bounds.dt_floor));
    result.timestep_rejections += 1;
    step.retry += 1;
    // On a fixed grid whose recovery budget is spent, the attempts have already been ended; the
    // step length comes back unchanged and no stage, trace or streak update runs.
    if (!variable_mode && !consume_fixed_recovery_budget("fixed_recovery_budget_newton", context.dt, r)) {
        return context.dt;
    }

    std::string label = plan.label.empty() ? "recover_dt" : plan.label;
    FallbackReasonCode reason = FallbackReasonCode::NewtonFailure;
    next = apply_recovery_stage(plan, next, label, reason);
    trace(reason, r.status, context.dt, label);

    note_failed_solve();
    recovery.retry_after_failed_solve = true;
    if (order_control) {
        simulator.bdf_controller.note_failure();
    }
    if (plan.abort) {
        end_attempts();
    }
    recovery.newton_streak = 0;
    // A shorter retry no longer ends next to the commutation it located.
    step.commutation_split = false;
    return next;
}

// Only stage 4 can shorten the step or rewrite the label; the other stages return next_dt
// unchanged and only set the reason and solver or integrator state.
double TransientRun::apply_recovery_stage(const RecoveryPlan& plan, double next_dt, std::string& label,
                                          FallbackReasonCode& reason) {
    const StiffnessConfig& stiffness = options.stiffness_config;
    NonlinearSolveService& solver = *simulator.services.nonlinear_solve;
    switch (plan.stage) {
    case 2: {
        NewtonOptions o = solver.newton_options();
        // These only tighten: iterations rise to at least 120, initial damping drops to at most
        // 0.7, and the trust radius is halved but kept at least 1 (10 becomes 5, 1.5 becomes 1).
        o.max_iterations = std::max(o.max_iterations, 120);
        o.auto_damping = true;
        o.initial_damping = std::min(o.initial_damping, 0.7);
        o.min_damping = std::min(o.min_damping, 1e-5);
        o.enable_trust_region = true;
        o.trust_radius = std::max(0.5 * o.trust_radius, 1.0);
        solver.set_newton_options(o);
        // Marks the options for restore_newton_options, which puts back
        // recovery.saved_newton_options at the next hold.
        recovery.newton_options_changed = true;
        reason = FallbackReasonCode::NewtonFailure;
        return next_dt;
    }
    case 3:
        if (order_control) {
            simulator.bdf_controller.cap_order(stiffness.max_bdf_order);
        } else if (stiffness.switch_integrator) {
            stepper.hold_method(stiffness.stiff_integrator);
        }
        // Raises the cooldown to at least cooldown_steps; a longer running one is kept.
        recovery.cooldown = std::max(recovery.cooldown, stiffness.cooldown_steps);
        reason = FallbackReasonCode::StiffnessBackoff;
        return next_dt;
    case 4:
        return apply_regularization_stage(next_dt, label, reason);
    case 5:
        reason = FallbackReasonCode::MaxRetriesExceeded;
        return next_dt;
    default:
        reason = FallbackReasonCode::NewtonFailure;
        return next_dt;
    }
}

double TransientRun::apply_regularization_stage(double next_dt, std::string& label, FallbackReasonCode& reason) {
    const ModelRegularizationOptions& m = options.model_regularization;
    // A first attempt (retry 0) counts as attempt 1 for both thresholds below.
    const int attempt = std::max(step.retry, 1);
    bool regularized = false;
    int& escalations = recovery.regularization_escalations;
    if (m.enable_auto && attempt >= std::max(m.retry_threshold, 1) && escalations < std::max(m.max_escalations, 0) &&
        (!m.apply_only_in_recovery || step.retry >= 1)) {
        // Each escalation tightens the caps geometrically: factor 2 after two escalations gives s
        // = 4, dividing on-conductance caps by 4 and multiplying off-conductance minimums by 4. A
        // factor below 1 counts as 1.
        const double s = std::pow(std::max(m.escalation_factor, 1.0), escalations);
        const int changed = circuit.apply_numerical_regularization(
            m.mosfet_kp_max / s, m.mosfet_g_off_min * s, m.diode_g_on_max / s, m.diode_g_off_min * s,
            m.igbt_g_on_max / s, m.igbt_g_off_min * s, m.switch_g_on_max / s, m.switch_g_off_min * s,
            m.vcswitch_g_on_max / s, m.vcswitch_g_off_min * s);
        escalations += 1;
        const int escalation_limit = std::max(m.max_escalations, 1);
        // Fraction of the allowed escalations used, capped at 1: two of four gives 0.5.
        const double intensity = std::min(static_cast<double>(escalations) / escalation_limit, 1.0);
        BackendTelemetry& telemetry = result.backend_telemetry;
        telemetry.model_regularization_events += 1;
        telemetry.model_regularization_last_changed = changed;
        telemetry.model_regularization_last_intensity = intensity;
        label = "recovery_stage_regularization_model changed=" + std::to_string(changed) +
                " intensity=" + label_number(intensity) + " escalation=" + std::to_string(escalations) + "/" +
                std::to_string(escalation_limit);
        regularized = true;
    }

    reason = FallbackReasonCode::NewtonFailure;
    const FallbackPolicyOptions& policy = options.fallback_policy;
    if (policy.enable_transient_gmin) {
        // Below the threshold the shunt stays as it is and the label only records the wait.
        if (attempt >= std::max(policy.gmin_retry_threshold, 1)) {
            raise_transient_gmin();
            label += " gmin=" + label_number(simulator.transient_gmin);
            reason = FallbackReasonCode::TransientGminEscalation;
        } else {
            label += " gmin_wait_threshold=" + std::to_string(std::max(policy.gmin_retry_threshold, 1));
        }
    } else if (!regularized && label == "recover_dt") {
        label = "recovery_stage_regularization_disabled";
    }

    if (!recovery.has_switching_source) {
        return next_dt;
    }
    // Attempts 1 and 2 keep a quarter of the step, later ones a tenth: next_dt 4e-7 at attempt 3
    // becomes 4e-8 before the floor and fit_step.
    const double factor = attempt > 2 ? 0.1 : 0.25;
    const double backed_off = fit_step(std::max(next_dt * factor, bounds.dt_floor));
    if (order_control) {
        simulator.bdf_controller.reset_order();
    } else if (options.stiffness_config.switch_integrator) {
        stepper.hold_method(options.stiffness_config.stiff_integrator);
    }
    label += " switching_backoff=" + label_number(factor) + " dt=" + label_number(next_dt) + "->" +
             label_number(backed_off);
    return backed_off;
}

double TransientRun::reject_by_error_control(double dt, double dt_next) {
    // True when the increment below brings retry to max_step_retries.
    if (step.retry + 1 == options.max_step_retries) {
        // At the floor, which passes: no step runs out of attempts on its error alone.
        dt_next = bounds.dt_floor;
    }
    // The telemetry and trace below report the requested length, while the caller gets it clamped
    // and never negative.
    const double next = std::max(clamp_step(dt_next), 0.0);
    simulator.services.telemetry_collector->on_step_rejected({1, dt_next, false, "lte_rejection"});
    result.timestep_rejections += 1;
    step.retry += 1;
    trace(FallbackReasonCode::LTERejection, SolverStatus::Success, dt, "lte_dt=" + label_number(dt_next));
    // No sign of stiffness (an edge explains it): taken for it, backward Euler at a fraction of
    // the step would cut the steps further by its first-order error.
    recovery.retry_after_failed_solve = false;
    recovery.newton_streak = 0;
    // Both split flags are cleared, so the shorter retry can split again.
    step.split_done = false;
    step.commutation_split = false;
    return next;
}

bool TransientRun::consume_fixed_recovery_budget(const char* label, double dt, const NewtonResult& r) {
    if (!grid.active) {
        return true;
    }
    // Every call is counted, the refused one included: with a budget of 3 the first three pass and
    // the fourth ends the attempts.
    const int used = grid.recoveries;
    grid.recoveries = used + 1;
    if (used < grid.recovery_budget) {
        return true;
    }
    trace(FallbackReasonCode::MaxRetriesExceeded, r.status, dt, label);
    end_attempts();
    return false;
}

// retry past the limit, as the traces count it; the flag ends a loop whose limit is the largest int.
void TransientRun::end_attempts() {
    step.attempts_ended = true;
    // Adding one to the largest int would overflow, so then only the flag ends the loop.
    if (options.max_step_retries < std::numeric_limits<int>::max()) {
        step.retry = options.max_step_retries + 1;
    }
}

bool TransientRun::handle_exhausted_step(double dt_last, const NewtonResult& last) {
    // Holding over an overflow or passing it to global recovery only meets it again.
    if (last.overflow.found()) {
        fail_run(dt_last, last);
        return false;
    }
    bool hold = false;
    // Holding needs a hold budget left. In variable mode the step must be within 0.1% of the
    // floor; on a fixed grid it must be tiny and under half the grid step, or the global passes
    // must be used up.
    if (recovery.hold_count < max_consecutive_holds) {
        if (variable_mode) {
            hold = dt_last <= 1.001 * bounds.dt_floor;
        } else {
            // For example options.dt 1e-6 and grid.h 1e-6 need dt_last at most 1e-9 and below
            // 5e-7.
            hold = (dt_last <= std::max(1e-3 * std::abs(options.dt), 1e-15) && dt_last < 0.5 * grid.h) ||
                   (recovery.global_recovery_enabled && recovery.global_passes >= recovery.global_pass_limit);
        }
    }
    if (hold) {
        hold_advance(dt_last, last);
        // The run goes on after a hold unless ends_on_non_finite reports otherwise.
        return !ends_on_non_finite();
    }
    simulator.services.telemetry_collector->on_step_rejected({5, dt_last, true, "max_retries_exceeded"});
    trace(FallbackReasonCode::MaxRetriesExceeded, last.status, dt_last, "abort_step");
    if (recovery.global_recovery_enabled && recovery.global_passes < recovery.global_pass_limit) {
        run_global_recovery(dt_last, last);
        return true;
    }
    fail_run(dt_last, last);
    return false;
}

void TransientRun::hold_advance(double dt_last, const NewtonResult& last) {
    double d;
    const char* label;
    if (variable_mode) {
        const double v = clamp_step(std::max(options.dt, bounds.dt_floor));
        // A variable-mode hold moves at least the clamped nominal step: dt_last 1e-12 with
        // options.dt 1e-6 moves 1e-6 if the clamp leaves it there.
        d = v > 0.0 ? std::max(dt_last, v) : dt_last;
        label = "variable_macro_hold_advance";
    } else {
        d = grid.step_from(t, grid.h);
        // Written negated so that a NaN also falls back to dt_last.
        if (!(d > 0.0)) {
            d = dt_last;
        }
        label = "fixed_macro_hold_advance";
    }
    trace(FallbackReasonCode::MaxRetriesExceeded, last.status, d, label);
    // A hold drops the shunt gmin, the carried one and any changed Newton options, so the next
    // step starts from the configured solver.
    simulator.transient_gmin = 0.0;
    recovery.carried_gmin = 0.0;
    restore_newton_options();
    orchestrator->on_hold_step_accepted(x_prev, d);
    // A hold is no solution: the run says so in its events and in its closing message.
    result.events.push_back({t, SimulationEventType::ConvergenceWarning, "", "hold_advance", d, 0.0});

    const bool grid_point_reached = advance_time(d);
    // The state after the hold is the previous accepted state, now at the later time.
    x = x_prev;
    stepper.complete_held(x);
    // The held state has no derivative to go on with.
    discontinuity.request();
    push_error_history(d);
    if (sample_due(grid_point_reached)) {
        emit_transient_sample(x, t);
    }
    result.total_steps += 1;
    recovery.rejection_streak = 0;
    recovery.global_passes = 0;
    recovery.hold_count += 1;
    if (recovery.held_steps == 0) {
        // advance_time has already moved t, so t - d is where the first hold began; the time
        // reported later is this one only.
        recovery.first_hold_time = t - d;
    }
    recovery.held_steps += 1;
    recovery.held_status = last.status;
    carried_dt = d;
}

void TransientRun::run_global_recovery(double dt_last, const NewtonResult& last) {
    BackendTelemetry& telemetry = result.backend_telemetry;
    telemetry.backend_recovery_count += 1;
    telemetry.escalation_count += 1;
    // The first pass keeps a quarter of the step and later passes a tenth: dt_last 1e-6 gives
    // 2.5e-7 before the floor and fit_step.
    const double d = fit_step(std::max(dt_last * (recovery.global_passes == 0 ? 0.25 : 0.1), bounds.dt_floor));
    recovery.cooldown = std::max(recovery.cooldown, options.stiffness_config.cooldown_steps);

    NonlinearSolveService& solver = *simulator.services.nonlinear_solve;
    // Newton hardening starts from the current options, which an earlier stage or pass may already
    // have changed.
    NewtonOptions o = solver.newton_options();
    harden_newton_options(o, 200);
    solver.set_newton_options(o);
    recovery.newton_options_changed = true;

    // The linear stack is hardened from the configured options each time, not from the stack a
    // previous pass set.
    LinearSolverStackConfig hardened = options.linear_solver;
    harden_linear_solver_config(hardened, true);
    simulator.services.linear_solve->linear_solver().set_config(hardened);

    if (options.fallback_policy.enable_transient_gmin) {
        raise_transient_gmin();
    }
    if (order_control) {
        simulator.bdf_controller.reset_order();
    } else {
        stepper.hold_method(Integrator::TRBDF2);
    }
    std::string label = "global_recovery_" + std::to_string(recovery.global_passes + 1);
    if (simulator.transient_gmin > 0.0) {
        label += "_gmin=" + label_number(simulator.transient_gmin);
    }
    recovery.global_passes += 1;
    // The trace counts the step's retries plus the global passes made so far.
    trace(FallbackReasonCode::MaxRetriesExceeded, last.status, d, label, step.retry + recovery.global_passes);
    recovery.global_recovery_ran = true;
    recovery.rejection_streak = 0;
    carried_dt = d;
}

void TransientRun::fail_run(double dt_last, const NewtonResult& last) {
    result.success = false;
    result.final_status = last.status;
    result.diagnostic = SimulationDiagnosticCode::TransientStepFailure;
    // t + dt_last is the end of the step that could not be taken.
    result.message = "Transient failed at t=" + fixed_six(t + dt_last) + ": " + failure_cause(last);
    if (recovery.global_recovery_ran) {
        result.message += " (automatic regularization attempted)";
    }
    result.backend_telemetry.failure_reason = "transient_step_failure";
}

std::string TransientRun::failure_cause(const NewtonResult& last) const {
    // The causes are tried in order: a converged last attempt means the error control refused it,
    // then an overflow, then the solver's own message, then the bare status.
    if (last.success()) {
        // The last attempt was solved and refused by the error control.
        return "the error control rejected the step (local error " + label_number(recovery.rejected_error) +
               " times its tolerance) with no retry left (max_step_retries = " +
               std::to_string(options.max_step_retries) + ")";
    }
    if (last.overflow.found()) {
        return overflow_cause(circuit, last.overflow);
    }
    if (!last.error_message.empty()) {
        return last.error_message;
    }
    return "Newton solve ended with status " + solver_status_to_string(last.status);
}

void TransientRun::report_held_steps() {
    if (recovery.held_steps == 0) {
        return;
    }
    // For example three holds give "3 steps held without a converged solve, the first at t="
    // followed by first_hold_time.
    const std::string held = std::to_string(recovery.held_steps) + (recovery.held_steps == 1 ? " step" : " steps") +
                             " held without a converged solve, the first at t=" + fixed_six(recovery.first_hold_time);
    // A run that failed anyway keeps its own outcome; otherwise the holds are its failure.
    if (result.success) {
        result.success = false;
        result.final_status = recovery.held_status;
        result.diagnostic = SimulationDiagnosticCode::TransientStepFailure;
    }
    // The hold note is appended to any existing message after "; ", or becomes the message after
    // "Transient failed: ".
    result.message = result.message.empty() ? "Transient failed: " + held : result.message + "; " + held;
}

void TransientRun::restore_newton_options() {
    // Only options marked as changed are put back, and the mark is cleared so a second call does
    // nothing.
    if (recovery.newton_options_changed) {
        simulator.services.nonlinear_solve->set_newton_options(recovery.saved_newton_options);
        recovery.newton_options_changed = false;
    }
}

}  // namespace tarvex::v1
