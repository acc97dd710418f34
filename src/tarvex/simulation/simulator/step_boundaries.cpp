#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tarvex/core/time_axis.hpp"
#include "tarvex/simulation/integration/root_finder.hpp"
#include "tarvex/simulation/integration/step_rounding.hpp"
#include "tarvex/simulation/services/step_breakpoints.hpp"
#include "tarvex/simulation/simulator/transient_run.hpp"
#include "tarvex/simulation/stepping/step_size_decision.hpp"

namespace tarvex::v1 {

namespace {

// Enough for a smooth duty: each correction's error shrinks with its distance from the crossing.
constexpr int max_generator_corrections = 8;
constexpr int max_commutation_probes = 12;
// How much longer a step may be made to end on a breakpoint or the stop: its error grows by
// at most about this to the power of its order plus one.
constexpr double max_stretch = 1.25;
// A mode the trapezoidal rule carries past its rest leaves an error of its own size, far above
// the tolerance; a bend the floor only just cannot follow leaves little more than it.
constexpr double ringing_error = 10.0;
// A discontinuity's fast modes are gone within a few steps on backward Euler at the floor.
constexpr int ringing_steps = 5;
// Steps held at the floor in a row, with an error shorter steps would mend, that lower it.
constexpr int held_floor_steps = 16;
constexpr double resolvable_error = 100.0;
constexpr double floor_descent = 4.0;

}  // namespace

void TransientRun::lower_floor_if_held(double err) {
    // A floor derived from the nominal step holds a smooth circuit's error above its tolerance
    // (a 1 MHz resonance at 200 steps a period): after a run of such steps it gives way, as far
    // as a thousandth of where it started. An error far beyond what shorter steps would mend
    // (a source that never settles) leaves it.
    if (!(err < resolvable_error) || ++floor_streak < held_floor_steps) {
        return;
    }
    floor_streak = 0;
    const double lowered = std::max(bounds.dt_floor / floor_descent, lowest_floor);
    if (lowered < bounds.dt_floor) {
        bounds.dt_floor = lowered;
        // The controller's proposals too, which would otherwise come back to the old floor.
        simulator.timestep_controller.config.dt_min = std::min(simulator.timestep_controller.config.dt_min, lowered);
        trace(FallbackReasonCode::LTERejection, SolverStatus::Success, lowered, "lte_floor_lowered");
    }
}

StepAttemptContext TransientRun::attempt_context(double dt) const {
    StepAttemptContext context;
    context.variable_step = variable_mode ? 1 : 0;
    context.time = t;
    context.target_time = t + dt;
    context.dt = dt;
    context.dt_min = bounds.dt_floor;
    return context;
}

double TransientRun::probe_step(double dt) {
    const double room = simulator.services.event_scheduler->clip_step_end(attempt_context(dt), t + dt) - t;
    // Never shorter than the restart's micro step, which the step goes on from.
    const double h = std::max(bounds.probe_step(dt, room), bounds.restart_step(dt));
    return t + h > t ? h : 0.0;
}

double TransientRun::end_variable_step_on_breakpoint(double dt, StepAttemptContext& context) {
    if (!options.enable_events) {
        return dt;
    }
    // A step ends on a breakpoint it would cross or stop a split short of: a sliver stretched
    // to the floor would switch the sources late, kicks that keep a light filter ringing.
    const double reach = bounds.split_step(dt);
    const double far = t + dt + reach;
    StepAttemptContext probe = context;
    probe.target_time = far;
    const ScheduledStepEnd found = simulator.services.event_scheduler->scheduled_step_end(probe, far);
    const bool breakpoint = found.kind != StepEndKind::proposed && found.time <= options.tstop;
    // An edge that the axis cannot tell from the stop is the stop: the run ends on tstop itself.
    const bool at_stop = breakpoint && options.tstop - found.time <= bounds.axis_rounding;
    const double nd = (breakpoint && !at_stop ? found.time : options.tstop) - t;
    if (!(nd > 0.0)) {
        return dt;
    }
    const auto end_at = [&](double length) {
        context.target_time = t + length;
        context.dt = length;
        return length;
    };
    if (breakpoint && found.kind == StepEndKind::turning_point) {
        // Nothing jumps there: a step ends on one it would cross, and none goes on to one.
        if (!(nd < dt)) {
            return dt;
        }
        step.ends_at_turning_point = true;
        return end_at(nd);
    }
    const bool cut = nd < 0.999 * dt;
    // The next step would start within a split of the edge, too close to stop at. Past the
    // ceiling, the step goes half way and the next ends on the breakpoint.
    if (!cut && !(nd <= dt + reach)) {
        return dt;
    }
    // Past the ceiling, or stretched further than its error allows, the step goes half way and
    // the next ends there: a retry of the stretched step would be stretched again.
    if (!cut && (nd > bounds.dt_ceiling || nd > max_stretch * dt) && 0.5 * nd >= bounds.dt_floor) {
        return end_at(0.5 * nd);
    }
    // Exactly onto the breakpoint, below the floor if it is that close.
    if (!breakpoint) {
        return end_at(nd);
    }
    if (cut) {
        trace(FallbackReasonCode::EventSplit, SolverStatus::Success, nd, "event_calendar_clip");
    }
    return end_on_breakpoint(end_at(nd), context);
}

double TransientRun::end_on_breakpoint(double dt, StepAttemptContext& context) {
    step.ends_at_event = true;
    step.ends_at_breakpoint = true;
    step.attempt_breakpoint = t + dt;
    context.ends_at_event = true;
    return dt;
}

double TransientRun::clip_to_source_breakpoint(double dt, StepAttemptContext& context) {
    step.ends_at_breakpoint = false;
    step.ends_at_turning_point = false;
    step.unclipped_dt = dt;
    if (variable_mode) {
        return end_variable_step_on_breakpoint(dt, context);
    }
    const StepBreakpoint found = find_step_breakpoint(*simulator.services.event_scheduler, options, context);
    if (found.at_end) {
        step.ends_at_breakpoint = true;
        step.attempt_breakpoint = found.time;
        return dt;
    }
    if (!found.inside) {
        return dt;
    }
    // Every edge is stopped at, however close: a step past one sees the jump only at its end
    // and spreads it. Edges closer than the shortest piece were refused (unfollowable_source).
    dt = found.distance;
    context.target_time = t + dt;
    context.dt = dt;
    step.calendar_clipped = true;
    trace(FallbackReasonCode::EventSplit, SolverStatus::Success, found.distance, "event_calendar_clip");
    return end_on_breakpoint(dt, context);
}

std::optional<AttemptOutcome> TransientRun::reject_by_error(double dt, const NewtonResult& r) {
    // The plan's steps passed the error control of the run that took them.
    if (followed_steps != nullptr) {
        return std::nullopt;
    }
    SolvedStep solved;
    solved.t = t;
    solved.dt = dt;
    const bool stiff_profile = (options.stiffness_config.enable && recovery.cooldown > 0) || stepper.method_held();
    solved.err = error_judge.step_error(stiff_profile, t, x, dt, r, solved.error_power);
    solved.newton_iterations = r.iterations;
    // A retry at the floor would be carried on to the same breakpoint or the stop.
    const double end = step.ends_at_breakpoint ? step.attempt_breakpoint : options.tstop;
    if (step.ends_at_breakpoint || !(t + dt < options.tstop)) {
        const double reach = bounds.dt_floor + bounds.split_step(bounds.dt_floor);
        if (end - t <= reach) {
            solved.shortest_dt = end - t;
        }
    }
    const StepSizeDecision decision = decide_variable_step(solved, simulator.timestep_controller, bounds);
    if (std::getenv("TVX_DBG") && t >= std::atof(std::getenv("TVX_DBG")) && t <= std::atof(std::getenv("TVX_DBG")) + (std::getenv("TVX_DBGLEN") ? std::atof(std::getenv("TVX_DBGLEN")) : 2e-6)) {
        std::printf("t=%.9e dt=%.4e err=%.4e pow=%d m=%d/%d acc=%d floor=%d next=%.4e lim=%ld tol=%.3e G=%.3e\n", t, dt, solved.err,
                    solved.error_power, static_cast<int>(stepper.attempt_method().integrator),
                    stepper.attempt_method().companion_order, decision.accepted, decision.floor_accept, decision.next_dt,
                    error_judge.limiting(), error_judge.limiting() >= 0 ? error_judge.weights().tolerances()[error_judge.limiting()].value : 0.0,
                    error_judge.limiting() >= 0 ? error_judge.weights().carried_error(error_judge.limiting()) : 0.0);
    }
    if (!decision.accepted) {
        error_judge.forget();
        recovery.rejected_error = solved.err;
        return AttemptOutcome{AttemptVerdict::retry, reject_by_error_control(dt, decision.next_dt)};
    }
    if (decision.floor_accept && steps_since_restart < ringing_steps && solved.err > ringing_error &&
        stepper.attempt_method().trapezoidal() && error_judge.turns_back(x, r.solution, dt)) {
        // A mode far faster than the floor that the discontinuity set off rings in the quantity
        // that failed: a step that long crosses it only by an L-stable method, which damps it
        // where the others ring past what the circuit can reach. (Later, a turn at the floor
        // is an oscillation the floor cannot follow, which damping would falsify.)
        error_judge.forget();
        trace(FallbackReasonCode::LTERejection, r.status, dt, "lte_floor_backward_euler");
        return AttemptOutcome{AttemptVerdict::redo, dt, true};
    }
    if (decision.floor_accept) {
        trace(FallbackReasonCode::LTERejection, r.status, dt, "lte_min_floor_accept");
        lower_floor_if_held(solved.err);
    } else {
        floor_streak = 0;
    }
    step.error_flag = decision.error_flag;
    proposed_dt = decision.next_dt;
    if ((step.ends_at_breakpoint || step.ends_at_turning_point) && !decision.floor_accept) {
        // The breakpoint, not the error, made this step short.
        proposed_dt = std::max(proposed_dt, step.unclipped_dt);
    }
    if (step.commutation_split && !decision.floor_accept) {
        proposed_dt = std::max(proposed_dt, step.unsplit_dt);
    }
    // A second-order step the floor could not resolve says nothing of which order goes
    // further: it rings across what the first damps.
    if (order_control && !(decision.floor_accept && stepper.attempt_method().companion_order != 1)) {
        step.order_preference = error_judge.preferred_order_ratio(dt, r.solution);
    }
    error_judge.forget();
    return std::nullopt;
}

std::optional<double> TransientRun::split_at_threshold_crossing(double dt, const StepAttemptContext& context,
                                                               const NewtonResult& r) {
    if (!options.enable_events || !(dt > 1.01 * bounds.dt_floor) || !orchestrator->watches_thresholds()) {
        return std::nullopt;
    }
    const ThresholdCrossing crossing =
        orchestrator->earliest_threshold_crossing_time(t, dt, x, r.solution, threshold_locator);
    if (!crossing.found) {
        return std::nullopt;
    }
    StepAttemptContext probe = context;
    probe.target_time = crossing.time;
    probe.extra_bounds[2] = crossing.time;
    probe.ends_at_event = true;
    const double ds = simulator.services.event_scheduler->clip_step_end(probe, t + dt) - t;
    const double min_step = bounds.split_step(dt);
    if (!(min_step < ds && ds < 0.999 * dt)) {
        return std::nullopt;
    }
    if (!variable_mode && grid.substeps >= grid.substep_budget) {
        trace(FallbackReasonCode::MaxRetriesExceeded, r.status, dt, "fixed_substep_budget_reached_skip_split");
        return std::nullopt;
    }
    const double split = fit_step(std::max(ds, bounds.dt_floor));
    simulator.services.telemetry_collector->on_step_rejected({1, split, false, "event_split"});
    start_stiffness_cooldown();
    trace(FallbackReasonCode::EventSplit, r.status, dt, "split_to_earliest_event");
    post_event_steps = std::max(post_event_steps, 2);
    step.split_done = true;
    step.ends_at_event = true;
    return split;
}

std::optional<double> TransientRun::correct_generator_edges(double dt, const NewtonResult& r) {
    if (!options.enable_events || step.generator_corrections >= max_generator_corrections) {
        return std::nullopt;
    }
    const double end = t + dt;
    const double limit = end + bounds.split_step(dt);
    const double tolerance = bounds.edge_tolerance();
    if (!circuit.correct_generator_lines(r.solution, t, end, limit, tolerance)) {
        return std::nullopt;
    }
    ++step.generator_corrections;
    return step.unclipped_dt;
}

std::optional<AttemptOutcome> TransientRun::handle_commutation_within_step(double dt, const NewtonResult& r) {
    // A step across a commutation integrates neither piece, and a method carrying a derivative
    // leaves its fast mode undamped (an inductor ringing on a diode's leakage, a capacitor
    // overcharged): the step ends just before it and a restart's first micro step spans it.
    const CommutationStates& commutations = discontinuity.commuting();
    if (step.restart.one_step || stepper.run_method().first_order() || !commutations.differs(circuit, r.solution)) {
        return std::nullopt;
    }
    // Met again after being located: its fast mode is damped by backward Euler, not chased.
    if (step.commutation_located) {
        return AttemptOutcome{AttemptVerdict::redo, dt, true};
    }
    step.commutation_located = true;
    // Aimed at the zero of the changing device's margin, to a thousandth of the step.
    const std::size_t place = commutations.first_differing(circuit, r.solution);
    const RootBracket bracket = narrow_root_bracket(
        {0.0, dt}, std::max(1e-3 * dt, bounds.dt_floor), max_commutation_probes, true,
        commutations.margin(circuit, place, x), [&](double h) {
            stepper.probe(commutation_probe, t + h, h, x);
            if (!commutation_probe.success()) {
                return RootProbe{false, false, 0.0};
            }
            const bool changed = commutations.differs(circuit, commutation_probe.solution);
            return RootProbe{true, changed,
                             changed ? 0.0 : commutations.margin(circuit, place, commutation_probe.solution)};
        });
    const bool found = !bracket.probe_failed;
    if (found && bracket.before >= 0.999 * dt) {
        // At the step's very end: the step after it restarts there.
        return std::nullopt;
    }
    const double shortest = bounds.dt_floor;
    if (found && bracket.before >= shortest && (variable_mode || grid.substeps < grid.substep_budget)) {
        trace(FallbackReasonCode::EventSplit, r.status, dt, "split_to_commutation");
        step.commutation_split = true;
        step.commutation_span = bracket.after - bracket.before;
        step.unsplit_dt = dt;
        return AttemptOutcome{AttemptVerdict::redo, fit_step(bracket.before)};
    }
    if (found && bracket.after < 0.5 * dt) {
        // Early in the step: the restart crosses it now, shortening the step by as much.
        double rest = dt;
        take_restart(discontinuity.restart({t, x, rest, x_prev, breakpoint_room(t, rest), step.restart.offset},
                                           bracket.after),
                     rest);
        return AttemptOutcome{AttemptVerdict::redo, rest,
                              discontinuity.settling_after_commutation() && stepper.run_method().trapezoidal()};
    }
    // Not located: backward Euler damps whatever mode the change sets off.
    return AttemptOutcome{AttemptVerdict::redo, dt, true};
}

double TransientRun::stored_step(double dt) const {
    if (variable_mode) {
        return held_step(t, t + dt, dt, sum_kept_rounding * dt);
    }
    return held_step(t, grid.step_end(t, dt), dt, grid_kept_rounding * dt);
}

double TransientRun::fit_step(double dt) {
    return std::max(variable_mode ? clamp_step(dt) : grid.step_from(t, dt), 0.0);
}

bool TransientRun::window_reached(double dt) const {
    // A short window still takes its one step; a fixed run's sliver before tstop is a step.
    return !(dt > 0.0) ||
           (t > options.tstart && (variable_mode ? dt < 0.1 * bounds.dt_floor : grid.reached_stop(t)));
}

bool TransientRun::near_stop(double time) const {
    const double stop = options.tstop;
    return std::abs(time - stop) <= 1e-12 * std::max({std::abs(time), 1.0, std::abs(stop)});
}

}  // namespace tarvex::v1
