/*
 * Drives the transient time loop. run sets up, then repeatedly proposes a step and lets take_step
 * retry it until it is accepted or the retries are used up. The loop ends on a user stop, the
 * output limit, the window, a failed step or a stalled pace. start_step follows switch drivers and
 * generator edges and takes discontinuity restarts before the first attempt. Each attempt clips
 * the step, solves it, and passes it through judge's checks before accept commits it. accept
 * advances t, swaps the solution into x, updates drivers, generator inputs and step history, and
 * then either emits a sample or runs an unrecorded control step.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tarvex/simulation/simulator/analysis_messages.hpp"
#include "tarvex/simulation/simulator/transient_run.hpp"
#include "tarvex/simulation/stepping/step_control_math.hpp"

namespace tarvex::v1 {

namespace {

// Compares exact bit patterns, so times equal only after rounding, or +0 and -0, count as
// different.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Attempts after which a retry that changes nothing ends the step: far above the ladder.
constexpr int futile_retry_floor = 32;

}  // namespace

SimulationResult TransientRun::run() {
    const SolverSettingsRestore restore(simulator);
    set_up();
    // The first sample's channels are checked as every accepted step's are.
    const bool started = !ends_on_non_finite();
    // A non-finite first sample leaves started false, so no step is taken, but finish still runs.
    while (started && t < options.tstop) {
        if (stop_requested() || output_limit_reached()) {
            break;
        }
        // Each step starts from a fresh record, so no flag from the previous step carries over.
        step = StepRecord{};
        double dt = next_proposal();
        if (window_reached(dt)) {
            break;
        }
        if (!take_step(dt) || stopped_advancing()) {
            break;
        }
    }
    finish();
    return std::move(result);
}

bool TransientRun::control_stops_run() {
    // A pause is waited out in a loop that also exits on a stop request. The recheck then catches
    // a stop that arrived during the pause.
    bool stop = control->should_stop();
    if (!stop) {
        while (control->is_paused() && !control->should_stop()) {
            control->wait_while_paused();
        }
        stop = control->should_stop();
    }
    if (stop) {
        result.message = stopped_by_user_message;
        result.diagnostic = SimulationDiagnosticCode::UserStopRequested;
    }
    return stop;
}

double TransientRun::next_proposal() {
    double dt;
    // A carried length is used once and then dropped. In fixed mode it still goes through the
    // grid.
    if (carried_dt) {
        dt = variable_mode ? clamp_step(*carried_dt) : grid.step_from(t, *carried_dt);
        carried_dt.reset();
    } else if (variable_mode) {
        dt = clamp_step(followed_steps != nullptr ? planned_step() : proposed_dt);
    } else {
        dt = grid.step_from(t, grid.h);
    }

    // Near a threshold, the variable step is halved, though not below dt_floor, and then clamped.
    // At least two further steps are then marked as following an event.
    step.ends_at_event = variable_mode && orchestrator->near_threshold(x);
    if (step.ends_at_event) {
        start_stiffness_cooldown();
        // The 1.01 margin skips steps already at the floor, where halving would change nothing.
        if (options.enable_events && dt > 1.01 * bounds.dt_floor) {
            const double half = std::max(0.5 * dt, bounds.dt_floor);
            const double clipped = clamp_step(half);
            if (dt > clipped) {
                post_event_steps = std::max(post_event_steps, 2);
                trace(FallbackReasonCode::EventSplit, SolverStatus::Success, dt, "adaptive_event_clip", 0);
                dt = clipped;
            }
        }
    }
    return dt;
}

double TransientRun::planned_step() {
    // Takes the recorded step ending after t, with split_step(dt_floor) as the margin. When none
    // is left, the proposal runs to tstop.
    const PlannedStep* next = followed_steps->next_after(t, bounds.split_step(bounds.dt_floor));
    if (next == nullptr) {
        return options.tstop - t;
    }
    if (order_control) {
        simulator.bdf_controller.take_order(next->order);
    }
    return next->end - t;
}

bool TransientRun::take_step(double dt) {
    if (!start_step(dt)) {
        return false;
    }
    NewtonResult& last = step_result;
    reset_keeping_storage(last);
    // Retry and redo both continue with the new length. An outcome asking for backward Euler keeps
    // one_step set for the step's later attempts.
    while (step.retry <= options.max_step_retries && !step.attempts_ended) {
        const AttemptOutcome outcome = attempt(dt, last);
        switch (outcome.verdict) {
        case AttemptVerdict::accepted:
            return true;
        case AttemptVerdict::end_run:
            return false;
        case AttemptVerdict::retry:
        case AttemptVerdict::redo:
            dt = outcome.next_dt;
            step.restart.one_step = step.restart.one_step || outcome.backward_euler;
            break;
        }
    }
    // Restores the post-event count saved in start_step before handing the step to
    // handle_exhausted_step.
    post_event_steps = step.post_event_steps_at_start;
    return handle_exhausted_step(step.last_dt, last);
}

bool TransientRun::start_step(double& dt) {
    // Unchanged since the last step's end followed them, the drivers would switch nothing.
    if (!drivers_current_at(std::max(t, drivers.breakpoint_reached))) {
        follow_switch_drivers();
    }
    drivers.current = false;
    // Generator edges are probed when a discontinuity is pending or a device has switched since
    // the last seen count.
    if (discontinuity.pending() || circuit.switch_state_changes() != drivers.switch_changes_seen) {
        follow_generator_input_jumps(dt);
    }
    // Whoever switched a device, the histories hold the old topology's derivatives.
    if (circuit.switch_state_changes() != drivers.switch_changes_seen) {
        drivers.switch_changes_seen = circuit.switch_state_changes();
        discontinuity.request();
        if (drivers.may_strand_drive && switching_stranded_a_drive()) {
            return false;
        }
    }
    // A plain copy: the assignment's alignment handling costs more than a small state.
    x_prev.resize(x.size());
    std::copy_n(x.data(), x.size(), x_prev.data());
    // A needed shunt goes on until a discontinuity, after which the circuit may stand without it.
    if (discontinuity.pending()) {
        // A pending discontinuity drops the carried shunt, so the step is first tried without one.
        recovery.carried_gmin = 0.0;
    }
    simulator.transient_gmin = recovery.carried_gmin;
    recovery.singular_attempt = false;
    // The time before any restart moves t, used below to record the state just after the edge.
    const double edge = t;
    const double span = discontinuity.take_commutation_span();
    if (discontinuity.pending()) {
        take_restart(discontinuity.restart({t, x, dt, x_prev, breakpoint_room(t, dt)}, span), dt);
    }
    if (step.restart.restarted && step.start_probe == nullptr) {
        probe_past_edge(dt);
    }
    if (record_after_edge) {
        record_after_edge = false;
        record_state_after_edge(edge, dt);
        // A recorded state that is not finite ends the step before any attempt.
        if (ends_on_non_finite()) {
            return false;
        }
    }
    step.restart.one_step =
        step.restart.one_step || discontinuity.settles_on_backward_euler(stepper.run_method().trapezoidal());
    // Saved for handle_exhausted_step, which needs the count and length from before the attempts.
    step.post_event_steps_at_start = post_event_steps;
    step.last_dt = dt;
    return true;
}

AttemptOutcome TransientRun::attempt(double dt, NewtonResult& r) {
    step.calendar_clipped = false;
    dt = apply_stiffness_profile(dt);
    // At its stored length, so no breakpoint falls in a rounding between attempts.
    const double asked = dt;
    dt = stored_step(dt);

    StepAttemptContext context = attempt_context(dt);
    context.attempt = step.retry;
    context.max_attempts = attempt_limit(options.max_step_retries);
    context.ends_at_event = step.ends_at_event;
    dt = clip_to_source_breakpoint(dt, context);
    // When clipping changed the length, the new length is rounded to its stored value as well.
    if (dt != step.unclipped_dt) {
        dt = stored_step(dt);
    }
    // A zero, negative or NaN length cannot advance time, so the run ends and reports the length
    // that was asked for.
    if (!(dt > 0.0)) {
        end_at_stalled_time(asked);
        return {AttemptVerdict::end_run, dt};
    }
    context.target_time = t + dt;
    context.dt = dt;

    simulator.services.telemetry_collector->on_step_attempt(context);
    stepper.begin_attempt({step.restart.one_step, step.damped_first_stage});
    solve_attempt(r, dt);
    if (!r.success()) {
        retry_with_plain_newton(dt, r);
    }
    step.last_dt = dt;
    count_step_path();
    if (!r.success() && overflow_persists(r)) {
        stepper.end_attempt();
        fail_run(dt, r);
        return {AttemptVerdict::end_run, dt};
    }
    // A solution found with a shunt after an overflow must also stand without that shunt, or the
    // run ends.
    if (r.success() && step.overflow.found() && simulator.transient_gmin > 0.0 && !stands_without_shunt(r, dt)) {
        stepper.end_attempt();
        fail_run(dt, r);
        return {AttemptVerdict::end_run, dt};
    }
    if (!r.success()) {
        stepper.end_attempt();
        // The shunt and escalation count before handling, compared afterwards to tell whether the
        // retry changes anything.
        const double failed_gmin = simulator.transient_gmin;
        const int failed_escalations = recovery.regularization_escalations;
        const double next = handle_failed_attempt(context, r);
        // Past the ladder, an unchanged retry fails again; unlimited retries would loop for good.
        if (step.retry >= futile_retry_floor && next == dt && simulator.transient_gmin == failed_gmin &&
            recovery.regularization_escalations == failed_escalations) {
            end_attempts();
        }
        return {AttemptVerdict::retry, next};
    }
    AttemptOutcome outcome = judge(dt, r, context);
    if (outcome.verdict == AttemptVerdict::accepted) {
        accept(dt, r);
        // The step where a value first overflows ends the run, its sample kept.
        if (ends_on_non_finite()) {
            outcome.verdict = AttemptVerdict::end_run;
        }
    }
    // Every path through an attempt that reaches the solve calls end_attempt exactly once.
    stepper.end_attempt();
    return outcome;
}

void TransientRun::solve_attempt(NewtonResult& r, double dt) {
    // The last step sees the levels before an edge at the stop too: a rounding may put the edge
    // just past it, while the level reads as after it, failing the error control at any step.
    stepper.solve(r, t + dt, dt, x, step.ends_at_breakpoint || !(t + dt < options.tstop));
}

AttemptOutcome TransientRun::judge(double dt, const NewtonResult& r, const StepAttemptContext& context) {
    // Checks run in order, and the first one returning an outcome decides the attempt. Passing
    // them all accepts the step.
    if (const std::optional<double> again = correct_generator_edges(dt, r)) {
        return {AttemptVerdict::redo, *again};
    }
    if (const std::optional<AttemptOutcome> again = handle_commutation_within_step(dt, r)) {
        return *again;
    }
    if (variable_mode) {
        if (const std::optional<AttemptOutcome> again = reject_by_error(dt, r)) {
            return *again;
        }
    }
    if (const std::optional<double> again = split_at_threshold_crossing(dt, context, r)) {
        return {AttemptVerdict::redo, *again};
    }
    if (discontinuity.rings_after(step.restart, x, r.solution, dt, stepper.attempt_method())) {
        if (stepper.attempt_method().first_stage_dampable()) {
            // With a backward-Euler first stage, the L-stable second stage damps the mode.
            step.damped_first_stage = true;
            return {AttemptVerdict::redo, dt};
        }
        // Backward Euler for this step and the next, each damping the mode.
        discontinuity.settle_next_step();
        // The true flag makes the loop in take_step keep one_step set for the redo.
        return {AttemptVerdict::redo, dt, true};
    }
    return {AttemptVerdict::accepted, dt};
}

void TransientRun::follow_switch_drivers() {
    const BusyScope busy = circuit.busy_scope();
    circuit.follow_switch_drivers(std::max(t, drivers.breakpoint_reached));
}

void TransientRun::follow_generator_input_jumps(double dt) {
    const std::size_t generators = circuit.virtual_bindings().input_generators.size();
    if (generators == 0) {
        return;
    }
    const double edge = std::max(t, drivers.breakpoint_reached);
    const double h = probe_step(dt);
    // A probe length too small to move the edge in double precision means no probe is made.
    if (!(h > 0.0) || !(edge + h > edge)) {
        return;
    }
    const RichardsonLTEEstimator& estimator = simulator.lte_estimator;
    // A generator's switching may move another's input: passes until one switches nothing.
    const Eigen::VectorXd* before = &x;
    // At most generators plus one passes. Each pass probes backward Euler to edge plus h and stops
    // once the generators or drivers switch nothing. A later pass compares against the previous
    // probed state.
    for (std::size_t pass = 0; pass <= generators; ++pass) {
        stepper.probe_backward_euler(edge_probe, edge + h, edge + h - t, x);
        if (!edge_probe.success() ||
            !circuit.follow_generator_input_jumps(*before, edge_probe.solution, t, estimator.config.voltage_tolerance,
                                                  estimator.relative_tolerance)) {
            return;
        }
        const BusyScope busy = circuit.busy_scope();
        if (!circuit.follow_switch_drivers(edge)) {
            return;
        }
        edge_state.resize(x.size());
        std::copy_n(edge_probe.solution.data(), x.size(), edge_state.data());
        before = &edge_state;
    }
}

bool TransientRun::drivers_current_at(double time) const {
    // Current only when the drivers were followed at exactly this time.
    return drivers.current && same_bits(time, drivers.followed_at);
}

void TransientRun::accept(double dt, NewtonResult& r) {
    result.newton_iterations_total += r.iterations;
    simulator.services.telemetry_collector->on_step_accepted(r.solution, t + dt, dt);
    // The shunt carries into later steps when an attempt was singular or when the step ran at the
    // carried value. With 1e-9 carried and the step run at 1e-9, the carry stays 1e-9. A step run
    // at 0 drops it.
    const bool shunt_needed = recovery.singular_attempt ||
                              (recovery.carried_gmin > 0.0 && simulator.transient_gmin == recovery.carried_gmin);
    recovery.carried_gmin = shunt_needed ? simulator.transient_gmin : 0.0;
    simulator.transient_gmin = 0.0;
    restore_newton_options();

    if (variable_mode) {
        // A step ending at an event, clipped by the calendar, split or flagged by the error check
        // marks at least two following steps. Otherwise the count runs down by one per step.
        if (step.ends_at_event || step.calendar_clipped || step.split_done || step.error_flag) {
            post_event_steps = std::max(post_event_steps, 2);
        } else if (post_event_steps > 0) {
            --post_event_steps;
        }
    }
    note_accepted_iterations(r.iterations);
    const Restart& restart = step.restart;
    // Micro steps across a located commutation were accounted on their own; others belong here.
    if (restart.accounted) {
        orchestrator->on_step_accepted(t, dt, x, r.solution, threshold_locator, threshold_recorder, step_start());
    } else {
        // The step is reported from x_prev, extended back by the restart offset, so it covers the
        // whole interval.
        orchestrator->on_step_accepted(t - restart.offset, dt + restart.offset, x_prev, r.solution,
                                       threshold_locator, threshold_recorder, step_start());
    }

    // Time moves before the state swap. error_judge then reads both the old x and the new
    // solution.
    const bool grid_point_reached = advance_time(dt);
    if (variable_mode) {
        // While the linear solver still holds the step's own system.
        error_judge.accepted(x, r.solution, dt);
    }
    // A swap rather than a copy: r.solution holds the previous state afterwards.
    x.swap(r.solution);
    stepper.complete(x);
    const bool commuted = discontinuity.note_step_end(x, step.ends_at_breakpoint, step.split_done,
                                                      step.commutation_split, step.commutation_span);
    if (step.ends_at_breakpoint) {
        drivers.breakpoint_reached = step.attempt_breakpoint;
    }
    // Drivers switch before the sample, generators reading their input first: the next step starts after the edge.
    circuit.follow_generator_inputs(x, t);
    follow_switch_drivers();
    // Marks the drivers as followed at this time, which lets the next start_step skip following
    // them again.
    drivers.current = drivers.closed_to_callers;
    drivers.followed_at = std::max(t, drivers.breakpoint_reached);

    if (variable_mode) {
        note_step_pace(commuted);
        discontinuity.settle_commutation(commuted, x, dt);
        push_error_history(dt);
        BDFOrderController& orders = simulator.bdf_controller;
        if (recorded_steps != nullptr) {
            // Without order control, the recorded order is always 2.
            recorded_steps->record(t, order_control ? orders.order : 2);
        }
        // A step on backward Euler for a restart's sake says nothing of the run's order.
        if (order_control && orders.config.enable_auto_order && step.order_preference >= 0.0 &&
            !stepper.attempt_method().backward_euler) {
            orders.update_after_step(step.order_preference, 1.0);
        }
    }

    if (sample_due(grid_point_reached)) {
        emit_transient_sample(x, t);
        // A sample taken at a breakpoint, unless it is near the stop, makes the next start_step
        // record the state after the edge as well.
        record_after_edge = step.ends_at_breakpoint && !near_stop(t);
    } else {
        run_unrecorded_control_step(x, t);
    }
    // An accepted step clears the recovery counters that build up across rejected attempts.
    recovery.hold_count = 0;
    recovery.global_passes = 0;
    recovery.rejection_streak = 0;
    result.total_steps += 1;
    ++steps_since_restart;
}

StepStart TransientRun::step_start() const {
    const Restart& restart = step.restart;
    StepStart start{restart.restarted};
    // Only a restart with an offset passes the current state as the step's start.
    if (restart.offset > 0.0) {
        start.state = &x;
        // Micro steps accounted on their own left the step only their end, still within
        // the transient they started.
        start.offset = restart.accounted ? 0.0 : restart.offset;
    }
    start.probe = step.start_probe;
    start.probe_step = step.start_probe_step;
    // A companion order of 1 counts as backward Euler.
    start.backward_euler = stepper.attempt_method().companion_order == 1;
    return start;
}

bool TransientRun::advance_time(double dt) {
    // A fixed step that reaches its grid point ends on it exactly: no rounding accumulates.
    t = variable_mode ? t + dt : grid.step_end(t, dt);
    if (temperature_scaled) {
        stepper.follow_temperatures_from(t);
    }
    if (!variable_mode) {
        return grid.finish_step(t);
    }
    AdvancedTimestepController& controller = simulator.timestep_controller;
    controller.dt_previous = controller.dt_current;
    // The new current step is clamped between dt_floor and dt_ceiling, and the old current step
    // becomes the previous one.
    controller.dt_current = clamp_low_first(dt, bounds.dt_floor, bounds.dt_ceiling);
    return false;
}

void TransientRun::push_error_history(double dt) {
    RichardsonLTEEstimator& estimator = simulator.lte_estimator;
    // Only the Richardson method keeps this history.
    if (variable_mode && estimator.config.method == TimestepMethod::Richardson) {
        estimator.push_history(x, t, dt);
    }
}

void TransientRun::take_restart(const Restart& restart, double& dt) {
    steps_since_restart = 0;
    Restart& taken = step.restart;
    taken.restarted = true;
    taken.one_step = taken.one_step || restart.one_step;
    step.damped_first_stage = discontinuity.damps_first_stage_after(restart);
    // A restart without an offset marks the step as restarted but moves neither time nor state.
    if (!(restart.offset > 0.0)) {
        return;
    }
    Eigen::VectorXd& after = discontinuity.restarted_state();
    if (restart.accounted) {
        // Offsets add up over restarts within one step, and the micro steps are reported as a
        // single span ending at the restart time.
        const double offset = taken.offset + restart.offset;
        const Eigen::VectorXd* entry = discontinuity.entry_state();
        StepStart start{entry != nullptr, entry};
        if (entry != nullptr) {
            // Where earlier micro steps of the step led, these start; the first of them is a
            // backward-Euler solve from there.
            start.offset = taken.offset;
            start.probe = discontinuity.first_micro_state();
            start.probe_step = restart.micro_step;
        }
        orchestrator->on_step_accepted(restart.time - offset, offset, x_prev, after, threshold_locator,
                                       threshold_recorder, start);
        taken.accounted = true;
    }
    // The step now starts at the restart's time and length, from the restarted state.
    t = restart.time;
    dt = restart.dt;
    x.swap(after);
    taken.offset += restart.offset;
    taken.micro_step = restart.micro_step;
    step.start_probe = discontinuity.restart_probe();
    step.start_probe_step = discontinuity.restart_probe_step();
}

double TransientRun::breakpoint_room(double from, double dt) const {
    StepAttemptContext context = attempt_context(dt);
    context.time = from;
    context.target_time = from + dt;
    // The room is the distance from "from" to where the scheduler clips from plus dt. Without a
    // clip, it equals dt.
    return simulator.services.event_scheduler->clip_step_end(context, from + dt) - from;
}

}  // namespace tarvex::v1
