#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarvex/core/device_roles.hpp"
#include "tarvex/core/ground_paths.hpp"
#include "tarvex/simulation/thermal/electrothermal_consistency.hpp"
#include "tarvex/core/time_axis.hpp"
#include "tarvex/simulation/simulator/analysis_messages.hpp"
#include "tarvex/simulation/simulator/output_budget.hpp"
#include "tarvex/simulation/services/step_breakpoints.hpp"
#include "tarvex/simulation/simulator/integrator_amplification.hpp"
#include "tarvex/simulation/simulator/transient_run.hpp"
#include "tarvex/simulation/stepping/step_control_math.hpp"
#include "tarvex/simulation/stepping/step_size_decision.hpp"

namespace tarvex::v1 {

namespace {

constexpr std::size_t max_reserved_samples = 1000000;
constexpr std::size_t max_reserved_trace = 2000000;

bool is_switching_source(const DeviceVariant& device) {
    return is_switch(device) || std::holds_alternative<PWMVoltageSource>(device) ||
           std::holds_alternative<PulseVoltageSource>(device);
}

bool has_duty_callback(const DeviceVariant& device) {
    const auto* pwm = std::get_if<PWMVoltageSource>(&device);
    return pwm != nullptr && pwm->has_duty_callback();
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The states the integration formula advances: each capacitor's voltage and each inductor's
// current (coupled ones included). None in a purely resistive circuit: every unknown is judged.
// devices receives the device index of each.
std::vector<ErrorQuantity> reactive_quantities(const Circuit& circuit, std::vector<std::size_t>& devices) {
    std::vector<ErrorQuantity> quantities;
    devices.clear();
    const std::vector<DeviceTerminals>& terminals = circuit.assembly_bindings().terminals;
    for (std::size_t d = 0; d < circuit.devices.size() && d < terminals.size(); ++d) {
        const DeviceTerminals& at = terminals[d];
        if (std::holds_alternative<Capacitor>(circuit.devices[d]) && (at.nodes[0] >= 0 || at.nodes[1] >= 0)) {
            quantities.push_back({at.nodes[0], at.nodes[1], false});
            devices.push_back(d);
        } else if (std::holds_alternative<Inductor>(circuit.devices[d]) && at.branch_index >= 0) {
            quantities.push_back({at.branch_index, -1, true});
            devices.push_back(d);
        }
    }
    return quantities;
}

int saturated_int(std::size_t value) {
    return static_cast<int>(std::min<std::size_t>(value, std::numeric_limits<int>::max()));
}

std::size_t expected_sample_count(const SimulationOptions& options) {
    const double span = options.tstop - options.tstart;
    const double s = std::max(options.dt, options.dt_min);
    if (!std::isfinite(options.tstart) || !std::isfinite(options.tstop) || !(span > 0.0) || !std::isfinite(s) ||
        !(s > 0.0)) {
        return 0;
    }
    const double n = std::trunc(span / s) + 2.0;
    return n >= static_cast<double>(max_reserved_samples) ? max_reserved_samples : static_cast<std::size_t>(n);
}

// Attempts after which a retry that changes nothing ends the step; far above the ladder's
// stages, so that ordinary retry limits run their course.
constexpr int futile_retry_floor = 32;

// Enough for a duty that moves smoothly: each correction takes the line through the
// instant found last, whose error shrinks with its distance from the true crossing.
constexpr int max_generator_corrections = 8;

// How close to the crossing of its carrier and its input a generator's edge is placed: the
// tolerance within which the event scheduler takes two instants for one.
double generator_edge_tolerance(double dt_floor) { return 1e-3 * dt_floor; }

// How much of a step's length the rounding of its end (or of the half step that judges it)
// may leave unheld (held_step). A grid's points come from their index, so a kept length moves
// no point by more than one rounding, however many steps there are; times reached by adding
// steps up (variable steps) carry each kept rounding on, and a billionth of each step leaves
// the run at most a billionth of its span off.
constexpr double grid_kept_rounding = 1e-6;
constexpr double sum_kept_rounding = 1e-9;

// Bisection probes that locate a commutation within a step.
constexpr int max_commutation_probes = 12;

}  // namespace

SimulationResult Simulator::run_transient_native_impl(const Eigen::VectorXd& x0, DataCallback data_callback,
                                                      EventCallback event_callback,
                                                      tarvex::SimulationControl* control) {
    TransientRun run(*this, x0, std::move(data_callback), std::move(event_callback), control);
    return run.run();
}

TransientRun::TransientRun(Simulator& simulator, const Eigen::VectorXd& x0, Simulator::DataCallback data_callback,
                           Simulator::EventCallback event_callback, tarvex::SimulationControl* control)
    : simulator(simulator),
      circuit(simulator.circuit),
      options(simulator.options),
      x0(x0),
      data_callback(std::move(data_callback)),
      event_callback(std::move(event_callback)),
      control(control) {}

TransientRun::SolverSettingsRestore::SolverSettingsRestore(Simulator& simulator)
    : simulator(simulator),
      newton_options(simulator.services.nonlinear_solve->newton_options()),
      linear_solver(simulator.services.linear_solve->linear_solver().config()) {}

// Also runs while a failed allocation unwinds the run: the settings are handed back
// without copying their lists, and a destructor must not throw should even that fail.
TransientRun::SolverSettingsRestore::~SolverSettingsRestore() {
    try {
        simulator.services.nonlinear_solve->set_newton_options(newton_options);
        simulator.services.linear_solve->linear_solver().set_config(std::move(linear_solver));
    } catch (...) {
    }
}

SimulationResult TransientRun::run() {
    const SolverSettingsRestore restore(simulator);
    set_up();
    while (t < options.tstop) {
        if (stop_requested() || output_limit_reached()) {
            break;
        }
        double dt = next_proposal();
        // A remainder below a tenth of the step floor counts as reached, unless it is the
        // whole window: a window that short still takes its one step.
        if (dt < 0.1 * options.dt_min && (t > options.tstart || !(dt > 0.0))) {
            break;
        }
        if (!take_step(dt) || stopped_advancing()) {
            break;
        }
    }
    finish();
    return std::move(result);
}

void TransientRun::set_up() {
    started = MonotonicClock::now();
    BackendTelemetry& telemetry = result.backend_telemetry;
    telemetry.formulation_mode = std::string(formulation_mode_to_string(options.formulation_mode));
    telemetry.runtime_module_count = saturated_int(simulator.runtime_modules.size());
    for (const RuntimeModuleDescriptor& module : simulator.runtime_modules) {
        if (!telemetry.runtime_module_order.empty()) {
            telemetry.runtime_module_order += ",";
        }
        telemetry.runtime_module_order += module.id;
    }

    // Each channel series reserves as many values: no more samples than the output budget
    // holds with every channel the run is sure to store.
    const double fitting = static_cast<double>(simulator.output_byte_limit) /
                           sample_bytes(circuit.system_size(), least_channel_count(circuit, options));
    samples_fitting = simulator.keep_output ? fitting : std::numeric_limits<double>::infinity();
    std::size_t expected = expected_sample_count(options);
    if (!variable_stepping_in_effect(options)) {
        // The states just after the edges (two a period) that fall on grid points.
        const double edges = 2.0 * periodic_edge_count(circuit, options);
        expected += static_cast<std::size_t>(std::min(static_cast<double>(expected), edges));
    }
    // A run that keeps no output holds two samples at most: the last and the one being added.
    const std::size_t n = simulator.keep_output ? std::min(std::min(expected, max_reserved_samples),
                                                           static_cast<std::size_t>(std::max(fitting, 1.0)))
                                                : 2;
    telemetry.reserved_output_samples = saturated_int(n);
    if (n > 0) {
        result.time.reserve(n);
        result.states.reserve(n);
    }
    if (options.fallback_policy.trace_retries) {
        const std::size_t per_step = static_cast<std::size_t>(std::max(options.max_step_retries, 0)) + 1;
        result.fallback_trace.reserve(std::min(n * per_step, max_reserved_trace));
    }
    const std::size_t monitors = simulator.threshold_monitors.size() + simulator.forced_switches.size();
    if (n > 0 && options.enable_events && monitors > 0) {
        result.events.reserve(std::min(monitors * n, 3 * n));
    }

    // The tolerance bounds the error of the whole run: each step spends its share of it.
    simulator.lte_estimator.judge_quantities(reactive_quantities(circuit, quantity_devices));
    simulator.lte_estimator.start_run(x0, options.tstop - options.tstart);
    // Nothing of an earlier run steers this one: the step controller starts as constructed,
    // the linear solver with no kind chosen and its telemetry at zero (the analyses it keeps
    // are those of patterns, which give the same factors bit for bit).
    simulator.timestep_controller.start_run();
    RuntimeLinearSolver& linear_solver = simulator.services.linear_solve->linear_solver();
    const LinearSolverStackConfig stack = linear_solver.config();
    linear_solver.set_config(stack);
    simulator.transient_gmin = 0.0;
    simulator.segment_disabled = false;
    simulator.last_step_path = StepPathRecord{};
    simulator.last_step_path.kind = 1;
    simulator.last_step_path.label = "init";
    simulator.direct_assembly_telemetry = AssemblerTelemetry{};
    simulator.services.equation_assembler->reset_telemetry();

    order_control = order_control_in_effect(options);
    if (order_control) {
        simulator.bdf_controller.start_run();
    } else {
        simulator.use_integrator(options.integrator);
    }

    x = x0;
    x_prev = x0;
    t = options.tstart;
    variable_mode = variable_stepping_in_effect(options);
    bounds = RunStepBounds::for_run(options, simulator.timestep_controller.config, variable_mode);
    if (variable_mode) {
        proposed_dt = std::max(clamp_step(options.dt), 0.0);
    } else {
        grid = FixedStepGrid::start(options);
        proposed_dt = grid.step_from(t, grid.h);
    }
    // A grid point takes a breakpoint up to a minimum split past it as reached, a control
    // sample instant among them; variable steps end on each exactly.
    circuit.control_sample_reach = variable_mode ? 0.0 : minimum_split_step(options, grid.h);
    // A step ends within generator_edge_tolerance of an edge of a generator that follows its
    // input; a fixed grid point takes the edges up to a minimum split past it as its own.
    circuit.generator_edge_reach =
        variable_mode ? 2.0 * generator_edge_tolerance(bounds.dt_floor) : circuit.control_sample_reach;

    saved_newton_options = simulator.services.nonlinear_solve->newton_options();
    has_switching_source = std::any_of(circuit.devices.begin(), circuit.devices.end(), is_switching_source);
    switch_changes_seen = circuit.switch_state_changes();
    commutations.start(circuit, x);
    pace_window_start = t;
    window_switching_device = circuit.devices.size();
    slow_switching_device = circuit.devices.size();
    global_recovery_enabled = has_switching_source || options.linear_solver.allow_fallback;
    global_pass_limit = has_switching_source ? 3 : 2;

    circuit.set_current_time(options.tstart);
    // An empty time window has no step to size; the run then only records its start.
    if (options.tstop > options.tstart) {
        circuit.set_timestep(proposed_dt);
    }
    if (order_control) {
        simulator.bdf_controller.apply_to(circuit);
    }
    circuit.update_history(x, true);

    std::vector<ForcedSwitchEventMonitor> forced;
    forced.reserve(simulator.forced_switches.size());
    for (const ForcedSwitchRecord& record : simulator.forced_switches) {
        forced.push_back({record.name, record.device_index, record.t1_node, record.t2_node, std::nullopt});
    }
    orchestrator.emplace(options, circuit, simulator.services, result, n, options.tstart, std::move(forced),
                         simulator.threshold_monitors);
    make_event_adaptors();
    // No caller sees the result before the run returns it.
    orchestrator->telemetry_module.defer_sample_writes = true;
    orchestrator->on_run_initialize(x0);
    temperature_scaled = simulator.services.thermal && options.thermal.enable &&
                         options.thermal.policy == ThermalCouplingPolicy::LossWithTemperatureScaling;
    note_thermal_state();
    // The assembly ties the nodes that nothing else fixes to ground; the run names them.
    for (const FloatingNodeGroup& group : circuit.assembly_bindings().floating_nodes) {
        std::vector<std::string> names;
        names.reserve(group.nodes.size());
        for (const int node : group.nodes) {
            names.push_back(circuit.node_name(node));
        }
        result.events.push_back({options.tstart, SimulationEventType::ConvergenceWarning, names.front(),
                                 floating_nodes_message(names, floating_node_conductance), 0.0, 0.0});
    }
    // Under order control the controller picks the companions, whatever the integrator.
    if (std::string substitution =
            substituted_integrator_message(options.integrator, order_control);
        !substitution.empty()) {
        result.events.push_back({options.tstart, SimulationEventType::ConvergenceWarning, "integrator",
                                 std::move(substitution), 0.0, 0.0});
    }
    emit_transient_sample(x0, options.tstart);
    // Nothing is known of the derivatives at the start, only the state.
    restart_pending = true;
    // The start's sample bound the virtual components, if there are any.
    const VirtualBindings& bound = circuit.virtual_bindings();
    steps_closed_to_callers = !data_callback && !event_callback && control == nullptr &&
                              std::none_of(circuit.devices.begin(), circuit.devices.end(), has_duty_callback) &&
                              !bound.any_control_block && !bound.any_event_device;
}

bool TransientRun::control_stops_run() {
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
    if (carried_dt) {
        dt = variable_mode ? clamp_step(*carried_dt) : grid.step_from(t, *carried_dt);
        carried_dt.reset();
    } else {
        dt = variable_mode ? clamp_step(proposed_dt) : grid.step_from(t, grid.h);
    }

    ends_at_event = variable_mode && orchestrator->near_threshold(x);
    if (ends_at_event) {
        start_stiffness_cooldown();
        if (options.enable_events && dt > 1.01 * options.dt_min) {
            const double half = std::max(0.5 * dt, options.dt_min);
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

bool TransientRun::take_step(double dt) {
    // The last step's end followed the drivers at this time: unless something may have
    // changed a source, a switch or a binding since, they would switch nothing.
    if (!drivers_current_at(std::max(t, breakpoint_reached))) {
        follow_switch_drivers();
    }
    drivers_current = false;
    // Whoever switched a device since the last step (a driver, an event, a callback), the
    // histories hold the derivatives of the old topology.
    if (circuit.switch_state_changes() != switch_changes_seen) {
        switch_changes_seen = circuit.switch_state_changes();
        restart_pending = true;
    }
    // A plain copy: the assignment's alignment handling costs more than a small state.
    x_prev.resize(x.size());
    std::copy_n(x.data(), x.size(), x_prev.data());
    restart_one_step = false;
    restart_offset = 0.0;
    restart_accounted = false;
    restart_micro_step = 0.0;
    // A shunt that the last step needed because its system was singular without it goes on
    // until a discontinuity, after which the circuit may stand without it again.
    if (restart_pending) {
        carried_gmin = 0.0;
    }
    simulator.transient_gmin = carried_gmin;
    singular_attempt = false;
    simulator.damped_first_stage = false;
    step_restarted = restart_pending;
    if (restart_pending) {
        restart_integration(dt, commutation_span);
        damp_first_stage_after_restart();
    }
    if (record_after_edge) {
        record_after_edge = false;
        record_state_after_edge(dt);
    }
    commutation_span = 0.0;
    // After a commutation the steps go on with backward Euler while the transient it
    // started settles (settle_commutation); only the trapezoidal rule needs it.
    restart_one_step = restart_one_step || (settling_commutation && steps_on_trapezoidal());
    if (settling_restart_steps > 0) {
        restart_one_step = restart_one_step || steps_on_trapezoidal();
        --settling_restart_steps;
    }

    retry = 0;
    attempts_ended = false;
    generator_corrections = 0;
    split_done = false;
    commutation_located = false;
    commutation_split = false;
    error_flag = false;
    post_event_steps_at_start = post_event_steps;
    NewtonResult& last = step_result;
    reset_keeping_storage(last);
    double dt_last = dt;

    while (retry <= options.max_step_retries && !attempts_ended) {
        calendar_clipped = false;
        apply_stiffness_profile(dt);
        // The attempt meets the breakpoints with the length it is stored with: a breakpoint
        // just past its end then falls in this attempt's window or the next's, never in a
        // rounding between them.
        const double asked = dt;
        dt = stored_step(dt);

        StepAttemptContext context = attempt_context(dt);
        context.attempt = retry;
        context.max_attempts = attempt_limit(options.max_step_retries);
        context.ends_at_event = ends_at_event;
        clip_to_source_breakpoint(dt, context);
        if (dt != unclipped_dt) {
            dt = stored_step(dt);
        }
        if (!(dt > 0.0)) {
            end_at_stalled_time(asked);
            return false;
        }
        context.target_time = t + dt;
        context.dt = dt;

        simulator.services.telemetry_collector->on_step_attempt(context);
        OneStepCompanions one_step(*this, restart_one_step);
        solve_attempt(last, dt);
        if (!last.success()) {
            retry_with_plain_newton(dt, last);
        }
        dt_last = dt;
        count_step_path();

        if (!last.success()) {
            one_step.release();
            const double failed_dt = dt;
            const double failed_gmin = simulator.transient_gmin;
            const int failed_escalations = regularization_escalations;
            handle_failed_attempt(dt, context, last);
            // Past the whole ladder, a retry that changes nothing (same step, same shunt, same
            // models) fails as the last one did; a retry limit too large to end the attempts
            // (the largest int means no limit) would otherwise repeat it for good.
            if (retry >= futile_retry_floor && dt == failed_dt && simulator.transient_gmin == failed_gmin &&
                regularization_escalations == failed_escalations) {
                end_attempts();
            }
            continue;
        }
        if (corrects_generator_edges(dt, last)) {
            continue;
        }
        if (handle_commutation_within_step(dt, last)) {
            continue;
        }
        if (variable_mode && !passes_error_control(dt, last)) {
            continue;
        }
        if (split_at_threshold_crossing(dt, context, last)) {
            continue;
        }
        if (rings_after_restart(dt, last)) {
            if (first_stage_dampable()) {
                // TR-BDF2 taken again with a backward-Euler first stage: its second stage,
                // L-stable, then damps the mode within the step.
                simulator.damped_first_stage = true;
                continue;
            }
            // Taken again with backward Euler, and so is the next step: each damps the mode
            // by about its time constant over the step.
            restart_one_step = true;
            settling_restart_steps = 1;
            continue;
        }
        accept(dt, last);
        return true;
    }
    post_event_steps = post_event_steps_at_start;
    return handle_exhausted_step(dt_last, last);
}

void TransientRun::solve_attempt(NewtonResult& r, double dt) {
    // The step that ends the run sees the levels before an edge there as well: the stop time
    // and an edge formed from whole periods may differ by a rounding that puts the edge just
    // past the stop, where the search does not offer it, while the level at the stop already
    // reads as after it; integrated over the last step, that jump fails the error control at
    // every step size.
    circuit.sources_before_edge = ends_at_breakpoint || !(t + dt < options.tstop);
    simulator.solve_step_into(r, t + dt, dt, x);
    circuit.sources_before_edge = false;
}

void TransientRun::follow_switch_drivers() {
    const BusyScope busy = circuit.busy_scope();
    if (circuit.follow_switch_drivers(std::max(t, breakpoint_reached))) {
        restart_pending = true;
    }
}

bool TransientRun::drivers_current_at(double time) const {
    return drivers_current && same_bits(time, drivers_followed_at);
}

void TransientRun::restart_integration(double& dt, double first_micro_step) {
    restart_pending = false;
    RichardsonLTEEstimator& estimator = simulator.lte_estimator;
    estimator.clear();
    // A method that carries no derivative from step to step restarts by itself; only the
    // error judgement needs the state after the discontinuity.
    if (!variable_mode && circuit.companion_order == 1) {
        return;
    }
    // The micro steps keep their length: a millionth of the step at most, which far from
    // zero the time axis may not show at all. The step that follows starts where the axis
    // stands and integrates over its own length as stored, so the two together pass the
    // run's time on by no more than a micro step more than the axis records, and the states
    // after the discontinuity stay those of an instant just after it.
    const double h = bounds.restart_step(dt);
    // The state the micro steps start from, and whether it follows a discontinuity that
    // earlier micro steps of this step took.
    const bool entered_restarted = restart_offset > 0.0;
    if (first_micro_step > 0.0) {
        restart_entry.resize(x.size());
        std::copy_n(x.data(), x.size(), restart_entry.data());
    }
    // A span that would take most of the step is the step: it is taken with backward Euler.
    const double first = first_micro_step > 0.0 ? (first_micro_step < 0.5 * dt ? first_micro_step : 0.0) : h;
    if (!(first > 0.0)) {
        restart_one_step = true;
        return;
    }
    // The first micro step takes whatever the discontinuity forces on the states (an ideal
    // source's jump across a capacitor, say): its derivative is then that jump over h, not a
    // rate, and the trapezoidal rule would carry it on undamped, alternating from step to
    // step. A second one starts after the jump, so the derivatives it leaves are those that
    // go on from it; after a located commutation it is as long as the first, which damps the
    // fast modes the first left behind (a diode's leakage against an inductor: picoseconds)
    // by as much again.
    for (int micro_step = 0; micro_step < 2; ++micro_step) {
        double micro = first;
        if (micro_step == 1) {
            if (!reactive_state_jumped(x_prev, x)) {
                break;
            }
            micro = first_micro_step > 0.0 && first < 0.5 * dt ? first : h;
            if (!(micro > 0.0)) {
                break;
            }
        }
        {
            OneStepCompanions one_step(*this, true);
            simulator.solve_step_into(restart_start, t + micro, micro, x);
            if (!restart_start.success()) {
                restart_one_step = true;
                break;
            }
            simulator.advance_history(restart_start.solution);
        }
        // What the micro steps leave of a mode faster than the step floor is damped by
        // backward Euler, until the trapezoidal rule's own error is within the tolerance
        // again (settle_commutation). Micro steps across a located commutation are as long
        // as its bracket and damp such modes themselves.
        if (micro_step == 1 && first_micro_step <= 0.0 &&
            jump_left_after(x_prev, x, restart_start.solution, micro)) {
            restart_one_step = true;
            settling_commutation = true;
        }
        restart_offset += micro;
        restart_micro_step = micro;
        t += micro;
        dt -= micro;
        x.swap(restart_start.solution);
    }
    if (!(restart_offset > 0.0)) {
        return;
    }
    take_restart_currents(dt);
    if (first_micro_step > 0.0) {
        // Micro steps across a located commutation last as long as its bracket, long enough
        // for the losses and events within them to count: the modules see them as a piece
        // of their own, which the step then goes on from.
        orchestrator->on_step_accepted(t - restart_offset, restart_offset, x_prev, x, threshold_locator,
                                       threshold_recorder,
                                       StepStart{entered_restarted, entered_restarted ? &restart_entry : nullptr});
        restart_accounted = true;
    }
    // Devices that commute at the discontinuity do so within the micro steps: the step that
    // goes on from it starts in their new states. The micro steps across a located
    // commutation damp the modes it sets off that are faster than they are long; slower
    // ones, up to the step, would ring under the trapezoidal rule (its amplification is
    // negative once a step exceeds twice a mode's time constant), so the steps settle them
    // as after a commutation found at a step's end.
    if (commutations.changed(circuit, x) && first_micro_step > 0.0 && variable_mode &&
        dt > 2.0 * restart_micro_step) {
        settling_commutation = true;
    }
    if (variable_mode && estimator.config.method == TimestepMethod::Richardson) {
        estimator.push_history(x, t, restart_micro_step);
    }
}

StepAttemptContext TransientRun::attempt_context(double dt) const {
    StepAttemptContext context;
    context.variable_step = variable_mode ? 1 : 0;
    context.time = t;
    context.target_time = t + dt;
    context.dt = dt;
    context.dt_min = options.dt_min;
    return context;
}

double TransientRun::probe_step(double dt) {
    const double room = simulator.services.event_scheduler->clip_step_end(attempt_context(dt), t + dt) - t;
    const double h = bounds.probe_step(dt, room);
    return t + h > t ? h : 0.0;
}

void TransientRun::take_restart_currents(double dt) {
    // Backward-Euler companions read no current from the history, and inductors' voltages
    // are read from the state itself.
    const std::vector<ErrorQuantity>& quantities = simulator.lte_estimator.quantities;
    if (circuit.companion_order == 1 ||
        std::none_of(quantities.begin(), quantities.end(), [](const ErrorQuantity& q) { return !q.current; })) {
        return;
    }
    const double h = probe_step(dt);
    if (!(h > 0.0) || !(t + 2.0 * h > t + h)) {
        return;
    }
    {
        OneStepCompanions one_step(*this, true);
        simulator.solve_probe_step_into(step_result, t + h, h, x);
        if (!step_result.success()) {
            return;
        }
        simulator.solve_probe_step_into(half_step_result, t + 2.0 * h, 2.0 * h, x);
        if (!half_step_result.success()) {
            return;
        }
    }
    // The micro step's currents are its voltage changes over its length, each voltage good
    // to its last places, so they are good to a band that grows as the micro step shrinks:
    // there the probes' currents replace them. A mode faster than the probes leaves their
    // currents outside the band, and the micro step's stand.
    const double largest_voltage = x.head(circuit.num_nodes()).lpNorm<Eigen::Infinity>();
    const double band = 64.0 * std::numeric_limits<double>::epsilon() * largest_voltage / restart_micro_step;
    circuit.refine_capacitor_currents(x, step_result.solution, half_step_result.solution, h, band);
}

bool TransientRun::rings_after_restart(double dt, const NewtonResult& r) const {
    // A mode far faster than the step, set off by the discontinuity, shows in the micro
    // step as a rate that would carry a state across the whole step, while the step moves it
    // the same way by about the mode's own size, a small part of that reach: their ratio is
    // near the mode's time constant over the step. The step's method leaves the mode
    // multiplied by its amplification there, which for the trapezoidal rule is near -1, and
    // the derivative it leaves alternates from step to step, undamped, over fixed steps. The
    // step is taken again damped when what it leaves exceeds the tolerance. A state that only
    // slows within the step (a capacitor current falling with its diode's towards zero)
    // moves half its reach or more, and one that turns back (a capacitor discharging into its
    // load until an inductor's rising current takes over) moves against it or hardly at all:
    // each is left to the second-order step. A variable run's error control shortens such
    // steps itself.
    if (variable_mode || !step_restarted || !(restart_micro_step > 0.0) || restart_one_step) {
        return false;
    }
    const bool trapezoidal = steps_on_trapezoidal();
    if (!trapezoidal && !first_stage_dampable()) {
        return false;
    }
    const RichardsonLTEEstimator& estimator = simulator.lte_estimator;
    const Eigen::VectorXd& before = restart_start.solution;
    return std::any_of(estimator.quantities.begin(), estimator.quantities.end(), [&](const ErrorQuantity& q) {
        const double tolerance = estimator.absolute_tolerance(q);
        const double reach = (q.value(x) - q.value(before)) / restart_micro_step * dt;
        const double moved = q.value(r.solution) - q.value(x);
        if (!(moved * reach > 0.0 && moved * reach < 0.25 * reach * reach)) {
            return false;
        }
        const double z = -reach / moved;
        const double left = trapezoidal ? trapezoidal_amplification(z) : trbdf2_amplification(z);
        return std::abs(left * moved) > tolerance;
    });
}

bool TransientRun::reactive_state_jumped(const Eigen::VectorXd& before, const Eigen::VectorXd& after) const {
    // Over a micro step a state that moves at any physical rate changes by far less than its
    // absolute tolerance; one that moved by more was forced across.
    const RichardsonLTEEstimator& estimator = simulator.lte_estimator;
    return std::any_of(estimator.quantities.begin(), estimator.quantities.end(), [&](const ErrorQuantity& q) {
        const double tolerance = estimator.absolute_tolerance(q);
        return std::abs(q.value(after) - q.value(before)) > tolerance;
    });
}

bool TransientRun::jump_left_after(const Eigen::VectorXd& before, const Eigen::VectorXd& first,
                                   const Eigen::VectorXd& second, double h) const {
    // Each backward-Euler micro step takes a decaying mode of time constant tau down by the
    // same factor r = 1 / (1 + h / tau): the second move over the first. What the two leave of
    // it is the second move times r / (1 - r). A mode far faster than the step floor (an
    // inductor current cut by a switch, which its off-conductance ends in femtoseconds) is one
    // that the error control cannot follow and the trapezoidal rule carries on undamped,
    // alternating from step to step; where what is left of it is above the tolerance, the
    // step that goes on takes backward Euler, which damps it. Modes near the floor (a diode
    // charging a capacitor in nanoseconds) the step after the restart damps as it rings
    // (rings_after_restart) without backward Euler's first-order error over the whole step.
    const RichardsonLTEEstimator& estimator = simulator.lte_estimator;
    return std::any_of(estimator.quantities.begin(), estimator.quantities.end(), [&](const ErrorQuantity& q) {
        const double tolerance = estimator.absolute_tolerance(q);
        const double moved_first = std::abs(q.value(first) - q.value(before));
        const double moved_second = std::abs(q.value(second) - q.value(first));
        const double r = moved_second / moved_first;
        if (!(moved_second > tolerance) || !(r < 1.0)) {
            return false;
        }
        const double left = r / (1.0 - r);
        return moved_second * left > tolerance && h * left < 0.01 * bounds.dt_floor;
    });
}

bool TransientRun::state_jumped(const Eigen::VectorXd& before, const Eigen::VectorXd& after) const {
    // Against each unknown's error weight, absolute and relative: over a micro or a probe
    // step an unknown that moves at its rate (an inductor's current, say, many amperes a
    // step) changes by a ten-thousandth of a step's change at most, within its relative
    // tolerance.
    const RichardsonLTEEstimator& estimator = simulator.lte_estimator;
    const Eigen::Index nodes = circuit.num_nodes();
    for (Eigen::Index i = 0; i < after.size() && i < before.size(); ++i) {
        const double tolerance =
            (i < nodes ? estimator.config.voltage_tolerance : estimator.config.current_tolerance) +
            estimator.relative_tolerance * std::max(std::abs(before[i]), std::abs(after[i]));
        if (std::abs(after[i] - before[i]) > tolerance) {
            return true;
        }
    }
    return false;
}

TransientRun::OneStepCompanions::OneStepCompanions(TransientRun& run, bool active)
    : circuit(run.circuit), orders(run.simulator.bdf_controller) {
    if (active) {
        saved = true;
        integrator = circuit.integrator;
        companion_order = circuit.companion_order;
        order = orders.order;
        circuit.integrator = Integrator::BDF1;
        circuit.companion_order = companion_order_of(Integrator::BDF1);
        orders.order = 1;
    }
}

void TransientRun::OneStepCompanions::release() {
    if (saved) {
        circuit.integrator = integrator;
        circuit.companion_order = companion_order;
        orders.order = order;
        saved = false;
    }
}

void TransientRun::end_variable_step_on_breakpoint(double& dt, StepAttemptContext& context) {
    if (!options.enable_events) {
        return;
    }
    // A step ends on the breakpoint it would cross, however close, and however short the
    // step: its sources and drivers change there. One that would stop short of a breakpoint
    // by no more than the shortest split goes on to it: the sliver left over would be
    // stretched to the step floor and carry the run past the breakpoint, switching the
    // sources late by up to that floor; in a lightly damped filter such kicks, each at
    // another point of the period, keep it ringing.
    const double reach = minimum_split_step(options, dt);
    const double far = t + dt + reach;
    StepAttemptContext probe = context;
    probe.target_time = far;
    const double found = simulator.services.event_scheduler->clip_step_end(probe, far);
    const bool breakpoint = found < far && found <= options.tstop;
    const double nd = (breakpoint ? found : options.tstop) - t;
    if (!(nd > 0.0)) {
        return;
    }
    const bool cut = nd < 0.999 * dt;
    // The step may pass the ceiling by the sliver it takes to reach the breakpoint: stopped a
    // rounding short of an edge, the next step would start within a split of it, where the
    // edge can no longer be stopped at, and would run its whole length in the old states.
    if (!cut && !(nd <= dt + reach && nd <= bounds.dt_ceiling + reach)) {
        return;
    }
    // Exactly onto the breakpoint, below the step floor if it is that close.
    dt = nd;
    context.target_time = t + dt;
    context.dt = dt;
    if (!breakpoint) {
        return;
    }
    if (cut) {
        trace(FallbackReasonCode::EventSplit, SolverStatus::Success, nd, "event_calendar_clip");
    }
    ends_at_event = true;
    ends_at_breakpoint = true;
    attempt_breakpoint = t + dt;
    context.ends_at_event = true;
}

void TransientRun::clip_to_source_breakpoint(double& dt, StepAttemptContext& context) {
    ends_at_breakpoint = false;
    unclipped_dt = dt;
    if (variable_mode) {
        end_variable_step_on_breakpoint(dt, context);
        return;
    }
    const StepBreakpoint found = find_step_breakpoint(*simulator.services.event_scheduler, options, context);
    const double breakpoint = found.time;
    const double nd = found.distance;
    const bool inside = found.inside;
    const bool at_end = found.at_end;
    if (at_end) {
        // The grid point lies on the breakpoint, or short of it by less than a split.
        ends_at_breakpoint = true;
        attempt_breakpoint = std::max(breakpoint, t + dt);
        return;
    }
    if (!inside) {
        return;
    }
    // Every edge is stopped at, however many a macro interval holds, as every other entry
    // point does: a step that went past one would see the source only at its end. The
    // pieces are at least a minimum split long, and the sources whose edges lie closer were
    // refused before the run (unfollowable_source), so their number stays bounded.
    dt = grid.step_from(t, std::max(nd, options.dt_min));
    context.target_time = t + dt;
    context.dt = dt;
    ends_at_event = true;
    ends_at_breakpoint = true;
    attempt_breakpoint = t + dt;
    calendar_clipped = true;
    context.ends_at_event = true;
    trace(FallbackReasonCode::EventSplit, SolverStatus::Success, nd, "event_calendar_clip");
}

bool TransientRun::passes_error_control(double& dt, const NewtonResult& r) {
    SolvedStep step;
    step.t = t;
    step.dt = dt;
    step.err = step_error(dt, r, step.error_power);
    step.newton_iterations = r.iterations;
    step.order = order_control ? simulator.bdf_controller.order : 2;
    if (ends_at_breakpoint) {
        // A retry at the floor would be carried on to the same breakpoint.
        const double reach = bounds.dt_floor + minimum_split_step(options, bounds.dt_floor);
        if (attempt_breakpoint - t <= reach) {
            step.shortest_dt = attempt_breakpoint - t;
        }
    }
    const StepSizeDecision decision = decide_variable_step(step, simulator.timestep_controller, bounds);
    if (!decision.accepted) {
        judged_model = LocalErrorModel{};
        paired_model = LocalErrorModel{};
        rejected_error = step.err;
        reject_by_error_control(dt, decision.next_dt);
        return false;
    }
    if (decision.floor_accept) {
        trace(FallbackReasonCode::LTERejection, r.status, dt, "lte_min_floor_accept");
    }
    error_flag = decision.error_flag;
    proposed_dt = decision.next_dt;
    if (ends_at_breakpoint && !decision.floor_accept) {
        // The breakpoint, not the error, made this step short: the step after it starts from
        // the length the error allowed before (its own error judges it again).
        proposed_dt = std::max(proposed_dt, unclipped_dt);
    }
    if (commutation_split && !decision.floor_accept) {
        proposed_dt = std::max(proposed_dt, unsplit_dt);
    }
    if (order_control) {
        order_preference = preferred_order_ratio(dt, r.solution);
    }
    judged_model = LocalErrorModel{};
    paired_model = LocalErrorModel{};
    return true;
}

namespace {

constexpr LocalErrorModel backward_euler{1, 0.5};
constexpr LocalErrorModel trapezoidal{2, 1.0 / 12.0};
// TR-BDF2 and the two-stage SDIRK with their L-stable gammas: (3 sqrt(2) - 4) / 6.
constexpr LocalErrorModel two_stage{2, 0.0404401145198808};

bool same_model(const LocalErrorModel& a, const LocalErrorModel& b) {
    return a.order == b.order && a.constant == b.constant && a.spread == b.spread;
}

}  // namespace

double TransientRun::preferred_order_ratio(double dt, const Eigen::VectorXd& x_new) const {
    // The step each order's own local error allows, both judged from the same points: the
    // ratio of backward Euler's to the trapezoidal rule's. Below 1/2 the second order goes
    // twice as far; above 2 the first does.
    const RichardsonLTEEstimator& estimator = simulator.lte_estimator;
    const double first = local_error_of(dt, x_new, backward_euler);
    const double second = local_error_of(dt, x_new, trapezoidal);
    if (!(first >= 0.0) || !(second >= 0.0) || (first == 0.0 && second == 0.0)) {
        return -1.0;
    }
    // Spread over the run the ratios grow as h and h^2, else as h^2 and h^3.
    // The roots of the usual run, a square root and none, skip the general power.
    const auto root = [](double value, double degree) {
        return degree == 1.0 ? value : degree == 2.0 ? std::sqrt(value) : std::pow(value, 1.0 / degree);
    };
    const double per_step = estimator.window > 0.0 ? 0.0 : 1.0;
    return root(second, 2.0 + per_step) / root(first, 1.0 + per_step);
}

double TransientRun::local_error_of(double dt, const Eigen::VectorXd& x_new, const LocalErrorModel& model) const {
    if (same_model(judged_model, model)) {
        return judged_local_error;
    }
    if (same_model(paired_model, model)) {
        return paired_local_error;
    }
    return simulator.lte_estimator.local_error(x_new, circuit.num_nodes(), circuit.num_branches(), dt, model);
}

LocalErrorModel TransientRun::method_error_model() const {
    if (restart_one_step) {
        return backward_euler;
    }
    if (order_control) {
        return simulator.bdf_controller.order < 2 ? backward_euler : trapezoidal;
    }
    switch (circuit.integrator) {
    case Integrator::TRBDF2:
    case Integrator::SDIRK2:
    case Integrator::RosenbrockW:
        return two_stage;
    default:
        return circuit.companion_order == 1 ? backward_euler : trapezoidal;
    }
}

LocalErrorModel TransientRun::local_error_model() const {
    LocalErrorModel model = method_error_model();
    // While the stiffness profile holds the run on a first-order method for robustness,
    // its steps are judged each on its own: spread over the run, a first-order error would
    // pin the step to the floor until the profile ends.
    const bool profile_active = (options.stiffness_config.enable && cooldown > 0) || stiff_integrator_active;
    if (model.order == 1 && profile_active) {
        model.spread = false;
    }
    return model;
}

double TransientRun::step_error(double dt, const NewtonResult& r, int& error_power) {
    const RichardsonLTEEstimator& estimator = simulator.lte_estimator;
    const int nodes = circuit.num_nodes();
    const int branches = circuit.num_branches();
    const LocalErrorModel model = local_error_model();
    const bool per_unit_step = estimator.window > 0.0 && model.spread;
    // The method's own error, spread over the run, grows as h^p; the straight-line
    // deviations, which stand in for it while the history is short, as h^2.
    error_power = per_unit_step ? model.order : model.order + 1;
    // The order decision after an accepted step judges the same points by both orders.
    const LocalErrorModel other = !order_control                      ? LocalErrorModel{}
                                  : same_model(model, backward_euler) ? trapezoidal
                                  : same_model(model, trapezoidal)    ? backward_euler
                                                                      : LocalErrorModel{};
    double err = -1.0;
    if (other.order > 0) {
        estimator.local_errors(r.solution, nodes, branches, dt, model, other, err, paired_local_error);
    } else {
        err = estimator.local_error(r.solution, nodes, branches, dt, model);
    }
    paired_model = other;
    judged_model = model;
    judged_local_error = err;
    if (!(err < 0.0)) {
        return err;
    }
    error_power = 2;
    err = estimator.estimate_error(r.solution, nodes, branches, dt);
    if (!(err < 0.0)) {
        return err;
    }
    // No history to judge the step by (just after the start or a discontinuity, a short
    // history, or no Richardson method): the same step halved judges it.
    double half = held_step(t, t + 0.5 * dt, 0.5 * dt, sum_kept_rounding * dt);
    // A step of a unit or two of the axis has no half the axis holds: the probe then takes
    // the half asked for.
    if (!(half > 0.0 && half < dt)) {
        half = 0.5 * dt;
    }
    simulator.solve_probe_step_into(half_step_result, t + half, half, x);
    if (!half_step_result.success()) {
        // A half step that cannot be solved says the step is far from smooth: four times
        // the tolerance retries it at under half its length.
        return 4.0;
    }
    if (model.order == 1 && per_unit_step) {
        error_power = 1;
    }
    return estimator.half_step_error(x, r.solution, half_step_result.solution, nodes, branches, dt, model);
}

bool TransientRun::split_at_threshold_crossing(double& dt, StepAttemptContext& context, const NewtonResult& r) {
    if (!options.enable_events || !(dt > 1.01 * options.dt_min) || !orchestrator->watches_thresholds()) {
        return false;
    }
    const ThresholdCrossing crossing =
        orchestrator->earliest_threshold_crossing_time(t, dt, x, r.solution, threshold_locator);
    if (!crossing.found) {
        return false;
    }
    StepAttemptContext probe = context;
    probe.target_time = crossing.time;
    probe.extra_bounds[2] = crossing.time;
    probe.ends_at_event = true;
    const double ds = simulator.services.event_scheduler->clip_step_end(probe, t + dt) - t;
    const double min_step = minimum_split_step(options, dt);
    if (!(min_step < ds && ds < 0.999 * dt)) {
        return false;
    }
    if (!variable_mode && grid.substeps >= grid.substep_budget) {
        trace(FallbackReasonCode::MaxRetriesExceeded, r.status, dt, "fixed_substep_budget_reached_skip_split");
        return false;
    }
    const double attempted = dt;
    dt = fit_step(std::max(ds, options.dt_min));
    simulator.services.telemetry_collector->on_step_rejected({1, dt, false, "event_split"});
    start_stiffness_cooldown();
    trace(FallbackReasonCode::EventSplit, r.status, attempted, "split_to_earliest_event");
    post_event_steps = std::max(post_event_steps, 2);
    clear_multistage();
    split_done = true;
    ends_at_event = true;
    return true;
}

bool TransientRun::corrects_generator_edges(double& dt, const NewtonResult& r) {
    if (!options.enable_events || generator_corrections >= max_generator_corrections) {
        return false;
    }
    const double end = t + dt;
    const double limit = end + minimum_split_step(options, dt);
    const double tolerance = generator_edge_tolerance(bounds.dt_floor);
    if (!circuit.correct_generator_lines(r.solution, t, end, limit, tolerance)) {
        return false;
    }
    ++generator_corrections;
    dt = unclipped_dt;
    clear_multistage();
    return true;
}

void TransientRun::accept(double dt, NewtonResult& r) {
    result.newton_iterations_total += r.iterations;
    simulator.services.telemetry_collector->on_step_accepted(r.solution, t + dt, dt);
    const bool shunt_needed = singular_attempt || (carried_gmin > 0.0 && simulator.transient_gmin == carried_gmin);
    carried_gmin = shunt_needed ? simulator.transient_gmin : 0.0;
    simulator.transient_gmin = 0.0;
    restore_newton_options();

    if (variable_mode) {
        if (ends_at_event || calendar_clipped || split_done || error_flag) {
            post_event_steps = std::max(post_event_steps, 2);
        } else if (post_event_steps > 0) {
            --post_event_steps;
        }
    }
    note_accepted_iterations(r.iterations);
    if (restart_accounted) {
        // The micro steps across a located commutation were accounted as a piece of their own.
        orchestrator->on_step_accepted(t, dt, x, r.solution, threshold_locator, threshold_recorder, StepStart{});
    } else {
        // A restart's micro step belongs to the step: the modules see the whole of it.
        // After the micro step x holds the state just after the discontinuity.
        orchestrator->on_step_accepted(t - restart_offset, dt + restart_offset, x_prev, r.solution,
                                       threshold_locator, threshold_recorder,
                                       StepStart{step_restarted, restart_offset > 0.0 ? &x : nullptr});
    }

    // A fixed step that reaches its grid point ends on it exactly: no rounding accumulates.
    t = variable_mode ? t + dt : grid.step_end(t, dt);
    note_thermal_state();
    bool grid_point_reached = false;
    if (variable_mode) {
        AdvancedTimestepController& controller = simulator.timestep_controller;
        controller.dt_previous = controller.dt_current;
        controller.dt_current = clamp_low_first(dt, bounds.dt_floor, bounds.dt_ceiling);
    } else {
        grid_point_reached = grid.finish_step(t);
    }

    // The solved state becomes the accepted one; x's old storage goes to the result, which
    // the next step writes over.
    x.swap(r.solution);
    simulator.advance_history(x);
    // A diode or IGBT that commuted within the step changed the topology as a switching
    // does: left to the old derivatives, the trapezoidal rule rings on a node the commutation
    // left floating. Only accepted states are compared, never Newton's tentative ones.
    const bool commuted = commutations.changed(circuit, x);
    restart_pending = ends_at_breakpoint || split_done || commuted || commutation_split;
    if (!commutation_split) {
        commutation_span = 0.0;
    }
    if (ends_at_breakpoint) {
        breakpoint_reached = attempt_breakpoint;
    }
    // The drivers switch at the accepted time, before its sample: the next step starts with
    // the state after the edge. Generators that follow their input read it there first.
    circuit.follow_generator_inputs(x, t);
    follow_switch_drivers();
    drivers_current = steps_closed_to_callers;
    drivers_followed_at = std::max(t, breakpoint_reached);

    if (variable_mode) {
        note_step_pace(commuted);
        RichardsonLTEEstimator& estimator = simulator.lte_estimator;
        settle_commutation(commuted, dt);
        if (estimator.config.method == TimestepMethod::Richardson) {
            estimator.push_history(x, t, dt);
        }
        BDFOrderController& orders = simulator.bdf_controller;
        if (order_control && orders.config.enable_auto_order) {
            if (order_preference >= 0.0 && orders.update_after_step(order_preference, 1.0)) {
                orders.apply_to(circuit);
            }
        }
    }

    if (sample_due(grid_point_reached)) {
        emit_transient_sample(x, t);
        record_after_edge = ends_at_breakpoint && !near_stop(t);
    } else {
        run_unrecorded_control_step(x, t);
    }
    hold_count = 0;
    global_passes = 0;
    rejection_streak = 0;
    result.total_steps += 1;
}

void TransientRun::settle_commutation(bool commuted, double dt) {
    // A commutation leaves modes far faster than any step the run takes (an inductor against
    // the leakage of a blocking diode: picoseconds) away from their rest. The trapezoidal rule
    // does not damp them: they ring from step to step, and since their error does not shrink
    // with the step, the step falls to its floor until they die out. Backward Euler damps
    // each by about its time constant over the step per step, so the run stays on it until
    // the trapezoidal rule's own error of the points it produced is within the tolerance.
    if (commuted) {
        settling_commutation = true;
        return;
    }
    if (!settling_commutation) {
        return;
    }
    if (simulator.lte_estimator.config.method != TimestepMethod::Richardson) {
        settling_commutation = false;
        return;
    }
    const double trapezoidal_error = simulator.lte_estimator.local_error(x, circuit.num_nodes(),
                                                                         circuit.num_branches(), dt, trapezoidal);
    // Steps held at the floor by the transient itself (a snubber's nanoseconds under a floor
    // of a few) follow it better with the trapezoidal rule once its error is the smaller.
    const double backward_error = simulator.lte_estimator.local_error(x, circuit.num_nodes(),
                                                                      circuit.num_branches(), dt, backward_euler);
    settling_commutation = !(trapezoidal_error >= 0.0 &&
                             (trapezoidal_error <= 1.0 || trapezoidal_error <= backward_error));
}

bool TransientRun::handle_commutation_within_step(double& dt, const NewtonResult& r) {
    // A diode or IGBT whose state differs at the step's two ends changed it inside the step,
    // where the circuit's equations change: a step across the change integrates neither
    // piece. A method that carries a derivative over (the trapezoidal rule, the trapezoidal
    // stage of TR-BDF2) leaves the fast mode the change sets off undamped: an inductor's
    // current cut off by its diode rings on the diode's leakage, and a capacitor charged
    // through a diode keeps the charging current of the step's start and ends far beyond its
    // source, where the diode then blocks and traps the charge. The change is located, the
    // step ends just before it, and integration restarts across it as after any other
    // discontinuity: its first backward-Euler micro step spans the located change.
    if (restart_one_step || steps_on_backward_euler() || !commutations.differs(circuit, r.solution)) {
        return false;
    }
    if (commutation_located) {
        // Located once in this step and met again: the fast mode the change set off is
        // damped by backward Euler rather than chased.
        restart_one_step = true;
        return true;
    }
    commutation_located = true;
    const CommutationBracket bracket = locate_commutation(dt, r.solution);
    if (bracket.found && bracket.before >= 0.999 * dt) {
        // At the step's very end: the step after it restarts there.
        return false;
    }
    const double shortest = variable_mode ? bounds.dt_floor : options.dt_min;
    if (bracket.found && bracket.before >= shortest && (variable_mode || grid.substeps < grid.substep_budget)) {
        const double attempted = dt;
        dt = fit_step(bracket.before);
        trace(FallbackReasonCode::EventSplit, r.status, attempted, "split_to_commutation");
        clear_multistage();
        commutation_split = true;
        commutation_span = bracket.after - bracket.before;
        unsplit_dt = attempted;
        return true;
    }
    if (bracket.found && bracket.after < 0.5 * dt) {
        // The change lies within the first stretch of the step: the restart crosses it now.
        clear_multistage();
        step_restarted = true;
        restart_integration(dt, bracket.after);
        damp_first_stage_after_restart();
        restart_one_step = restart_one_step || (settling_commutation && steps_on_trapezoidal());
        return true;
    }
    // Not located: the step is taken again with backward Euler, which damps whatever mode
    // the change sets off.
    restart_one_step = true;
    return true;
}

TransientRun::CommutationBracket TransientRun::locate_commutation(double dt, const Eigen::VectorXd& end) {
    // Probes of the step from its start, each solved as the attempt was: the longest that
    // ends with every device as it started and the shortest that does not, a thousandth of
    // the step apart. Over the probes that keep the old states the margin of the device that
    // changes runs close to a straight line in time; its zero, aimed at from either side in
    // turn, closes the bracket in a few probes where halving it would take ten.
    CommutationBracket bracket{0.0, dt, true};
    const double resolution = std::max(1e-3 * dt, bounds.dt_floor);
    const std::size_t place = commutations.first_differing(circuit, end);
    double earlier = 0.0;
    double earlier_margin = commutations.margin(circuit, place, x);
    double later = 0.0;
    double later_margin = earlier_margin;
    bool last_changed = true;
    for (int probe = 0; probe < max_commutation_probes && bracket.after - bracket.before > resolution; ++probe) {
        double next = 0.5 * (bracket.before + bracket.after);
        if (later > earlier && later_margin != earlier_margin) {
            const double zero = later - later_margin * (later - earlier) / (later_margin - earlier_margin);
            const double aim = zero + (last_changed ? -0.5 : 0.5) * resolution;
            if (aim > bracket.before && aim < bracket.after) {
                next = aim;
            }
        }
        simulator.solve_probe_step_into(commutation_probe, t + next, next, x);
        if (!commutation_probe.success()) {
            bracket.found = false;
            break;
        }
        last_changed = commutations.differs(circuit, commutation_probe.solution);
        if (last_changed) {
            bracket.after = next;
            continue;
        }
        bracket.before = next;
        if (later > earlier) {
            earlier = later;
            earlier_margin = later_margin;
        }
        later = next;
        later_margin = commutations.margin(circuit, place, commutation_probe.solution);
    }
    return bracket;
}

void TransientRun::damp_first_stage_after_restart() {
    // Right after a discontinuity a stiff mode may start far from rest, which TR-BDF2's
    // trapezoidal first stage would carry undamped into the step's end. Micro steps that took
    // the discontinuity leave a fixed step the derivatives that go on from it, and the
    // trapezoidal stage then integrates the step to second order; a damped one would take
    // each capacitor's current at the stage's end for the whole stage, which across a diode's
    // falling current loses charge every switching period. A fixed step is damped only when
    // it shows a mode the micro steps left ringing (rings_after_restart). A variable run's
    // error control sizes the steps after a restart from the damped stage's error.
    simulator.damped_first_stage = variable_mode || !(restart_offset > 0.0);
}

bool TransientRun::first_stage_dampable() const {
    return !order_control && circuit.integrator == Integrator::TRBDF2 && !simulator.damped_first_stage;
}

bool TransientRun::steps_on_backward_euler() const {
    if (order_control) {
        return simulator.bdf_controller.order < 2;
    }
    return circuit.integrator == Integrator::BDF1;
}

bool TransientRun::steps_on_trapezoidal() const {
    if (order_control) {
        return simulator.bdf_controller.order >= 2;
    }
    return circuit.integrator == Integrator::Trapezoidal && circuit.companion_order != 1;
}

void TransientRun::finish() {
    result.total_time_seconds = seconds_since(started);
    simulator.damped_first_stage = false;
    report_held_steps();
    if (result.success) {
        result.final_status = SolverStatus::Success;
        if (result.message.empty()) {
            result.message = "Transient completed";
        }
    } else if (result.backend_telemetry.failure_reason.empty() &&
               result.diagnostic != SimulationDiagnosticCode::None) {
        result.backend_telemetry.failure_reason = std::string(failure_reason_name(result.diagnostic));
    }
    // Summaries over samples that were not kept would describe the last two alone; the loss
    // totals still tell a loss that overflowed, which fails a run that keeps its samples too.
    if (simulator.keep_output) {
        orchestrator->on_finalize();
    } else if (options.enable_losses && simulator.services.loss) {
        check_loss_totals(result, simulator.services.loss->finalize(t - options.tstart));
    }
    result.linear_solver_telemetry = simulator.services.linear_solve->linear_solver().telemetry();

    const AssemblerTelemetry& direct = simulator.direct_assembly_telemetry;
    const AssemblerTelemetry service = simulator.services.equation_assembler->telemetry();
    const auto saturated = [](std::uint64_t count) {
        return static_cast<int>(std::min<std::uint64_t>(count, std::numeric_limits<int>::max()));
    };
    BackendTelemetry& telemetry = result.backend_telemetry;
    telemetry.equation_assemble_system_calls = saturated(direct.system_calls + service.system_calls);
    telemetry.equation_assemble_residual_calls = saturated(direct.residual_calls + service.residual_calls);
    telemetry.equation_assemble_system_time_seconds = direct.system_seconds + service.system_seconds;
    telemetry.equation_assemble_residual_time_seconds = direct.residual_seconds + service.residual_seconds;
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

bool TransientRun::near_stop(double time) const {
    const double stop = options.tstop;
    return std::abs(time - stop) <= 1e-12 * std::max({std::abs(time), 1.0, std::abs(stop)});
}

}  // namespace tarvex::v1
