/*
 * Prepares a transient run and completes its result. Simulator::run_transient_native_impl builds a
 * TransientRun and returns what its run() gives. set_up resets the timestep controller, solver
 * state and per-run telemetry, sizes output reservations from the time window and output byte
 * budget, and starts the stepper, error judge, discontinuity tracker and orchestrator before
 * emitting the first sample. finish fills status, failure reason, loss and assembly telemetry. The
 * destructor ends the stepper's attempt and run and zeroes the three circuit reach fields that
 * set_up sets, so those values hold only while a TransientRun exists.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarvex/core/device_roles.hpp"
#include "tarvex/core/edge_search.hpp"
#include "tarvex/core/ground_paths.hpp"
#include "tarvex/core/source_edges.hpp"
#include "tarvex/core/time_axis.hpp"
#include "tarvex/simulation/simulator/analysis_messages.hpp"
#include "tarvex/simulation/simulator/output_budget.hpp"
#include "tarvex/simulation/simulator/transient_run.hpp"
#include "tarvex/simulation/services/step_breakpoints.hpp"
#include "tarvex/simulation/thermal/electrothermal_consistency.hpp"

namespace tarvex::v1 {

namespace {

// Caps on up-front reserve() calls only; the vectors still grow past them if the run records more.
constexpr std::size_t max_reserved_samples = 1000000;
constexpr std::size_t max_reserved_trace = 2000000;

// A switch, PWM source or pulse source; any one of these makes set_up enable global recovery with
// three passes instead of two.
bool is_switching_source(const DeviceVariant& device) {
    return is_switch(device) || std::holds_alternative<PWMVoltageSource>(device) ||
           std::holds_alternative<PulseVoltageSource>(device);
}

// Only a PWM source with a duty callback counts, since that callback lets caller code act during
// the run.
bool has_duty_callback(const DeviceVariant& device) {
    const auto* pwm = std::get_if<PWMVoltageSource>(&device);
    return pwm != nullptr && pwm->has_duty_callback();
}

// None in a resistive circuit: every unknown is judged.
std::vector<ErrorQuantity> reactive_quantities(const Circuit& circuit, std::vector<std::size_t>& devices) {
    // Pairs a quantity with a device index at the same position, so devices[k] is the device
    // behind quantities[k].
    std::vector<ErrorQuantity> quantities;
    devices.clear();
    const std::vector<DeviceTerminals>& terminals = circuit.assembly_bindings().terminals;
    // Bounded by both sizes so a shorter terminal table ends the scan instead of reading past it.
    for (std::size_t d = 0; d < circuit.devices.size() && d < terminals.size(); ++d) {
        const DeviceTerminals& at = terminals[d];
        const DeviceVariant& device = circuit.devices[d];
        // A capacitor is judged by its node pair unless both terminal indices are negative; an
        // inductor only if it has a branch unknown.
        if (const auto* c = std::get_if<Capacitor>(&device); c != nullptr && (at.nodes[0] >= 0 || at.nodes[1] >= 0)) {
            quantities.push_back({at.nodes[0], at.nodes[1], false, c->capacitance()});
            devices.push_back(d);
        } else if (const auto* l = std::get_if<Inductor>(&device); l != nullptr && at.branch_index >= 0) {
            quantities.push_back({at.branch_index, -1, true, l->inductance()});
            devices.push_back(d);
        }
    }
    return quantities;
}

// Clamps counts for int telemetry fields, e.g. 3000000000 becomes 2147483647 instead of wrapping.
int saturated_int(std::uint64_t value) {
    return static_cast<int>(std::min<std::uint64_t>(value, std::numeric_limits<int>::max()));
}

// Uses the larger of dt and dt_min as the step. For example, span 1.0 with a step of 0.25 gives
// trunc(4) + 2 = 6. A non-finite bound, an empty or reversed window, or a non-positive or NaN step
// gives 0; the negated comparisons also reject NaN.
std::size_t expected_sample_count(const SimulationOptions& options) {
    const double span = options.tstop - options.tstart;
    const double s = std::max(options.dt, options.dt_min);
    if (!std::isfinite(options.tstart) || !std::isfinite(options.tstop) || !(span > 0.0) || !std::isfinite(s) ||
        !(s > 0.0)) {
        return 0;
    }
    const double n = std::trunc(span / s) + 2.0;
    // The comparison is done in double so a huge quotient is capped before conversion to size_t.
    return n >= static_cast<double>(max_reserved_samples) ? max_reserved_samples : static_cast<std::size_t>(n);
}

}  // namespace

// Callbacks are moved into the run, which owns them until run() returns.
SimulationResult Simulator::run_transient_native_impl(const Eigen::VectorXd& x0, DataCallback data_callback,
                                                      EventCallback event_callback,
                                                      tarvex::SimulationControl* control) {
    TransientRun run(*this, x0, std::move(data_callback), std::move(event_callback), control);
    return run.run();
}

// The discontinuity tracker and error judge share the simulator's stepper and LTE estimator, so
// both see the same step history.
TransientRun::TransientRun(Simulator& simulator, const Eigen::VectorXd& x0, Simulator::DataCallback data_callback,
                           Simulator::EventCallback event_callback, tarvex::SimulationControl* control)
    : simulator(simulator),
      circuit(simulator.circuit),
      options(simulator.options),
      x0(x0),
      data_callback(std::move(data_callback)),
      event_callback(std::move(event_callback)),
      control(control),
      stepper(simulator.stepper),
      discontinuity(simulator.circuit, simulator.stepper, simulator.lte_estimator),
      error_judge(simulator.circuit, simulator.stepper, simulator.lte_estimator) {}

// Later solves no longer follow this run's temperatures, nor lone mixed-domain steps its grid.
TransientRun::~TransientRun() {
    // The attempt is ended before the run, so an attempt still open when the object is destroyed
    // is closed first.
    stepper.end_attempt();
    stepper.end_run();
    circuit.control_sample_reach = 0.0;
    circuit.generator_edge_reach = 0.0;
    circuit.source_edge_floor = 0.0;
}

// Captures the Newton options and linear-solver config as they are at construction; the destructor
// writes exactly these back.
TransientRun::SolverSettingsRestore::SolverSettingsRestore(Simulator& simulator)
    : simulator(simulator),
      newton_options(simulator.services.nonlinear_solve->newton_options()),
      linear_solver(simulator.services.linear_solve->linear_solver().config()) {}

// Also runs while a failed allocation unwinds: moved, not copied, and never throwing.
TransientRun::SolverSettingsRestore::~SolverSettingsRestore() {
    try {
        simulator.services.nonlinear_solve->set_newton_options(newton_options);
        simulator.services.linear_solve->linear_solver().set_config(std::move(linear_solver));
    } catch (...) {
    }
}

void TransientRun::set_up() {
    // Start time for total_time_seconds, which finish computes.
    started = MonotonicClock::now();
    BackendTelemetry& telemetry = result.backend_telemetry;
    telemetry.formulation_mode = std::string(formulation_mode_to_string(options.formulation_mode));
    telemetry.runtime_module_count = saturated_int(simulator.runtime_modules.size());
    // Joins module ids with commas in their registration order, e.g. "a,b,c".
    for (const RuntimeModuleDescriptor& module : simulator.runtime_modules) {
        if (!telemetry.runtime_module_order.empty()) {
            telemetry.runtime_module_order += ",";
        }
        telemetry.runtime_module_order += module.id;
    }

    // Each channel reserves as many samples: no more than the budget holds.
    const double fitting = static_cast<double>(simulator.output_byte_limit) /
                           sample_bytes(circuit.system_size(), least_channel_count(circuit, options));
    // Without kept output the byte budget does not bound the reservation, so it is treated as
    // unlimited.
    limits.samples_fitting = simulator.keep_output ? fitting : std::numeric_limits<double>::infinity();
    std::size_t expected = expected_sample_count(options);
    if (!variable_stepping_in_effect(options)) {
        // The states just after the edges (two a period) that fall on grid points.
        const double edges = 2.0 * periodic_edge_count(circuit, options);
        // Edge samples are added only up to the grid count, so the estimate at most doubles:
        // expected 6 with 10 edges becomes 12.
        expected += static_cast<std::size_t>(std::min(static_cast<double>(expected), edges));
    }
    // A run that keeps no output holds two samples at most: the last and the one being added.
    const std::size_t n = simulator.keep_output ? std::min(std::min(expected, max_reserved_samples),
                                                           static_cast<std::size_t>(std::max(fitting, 1.0)))
                                                : 2;
    telemetry.reserved_output_samples = saturated_int(n);
    // n is 0 only when output is kept and the window gives no expected samples; then nothing is
    // reserved.
    if (n > 0) {
        result.time.reserve(n);
        result.states.reserve(n);
    }
    if (options.fallback_policy.trace_retries) {
        // A negative retry limit counts as zero, so each step has at least one trace entry. For
        // example, 3 retries give 4 entries per step, and n = 1000 reserves 4000, under the cap.
        const std::size_t per_step = static_cast<std::size_t>(std::max(options.max_step_retries, 0)) + 1;
        result.fallback_trace.reserve(std::min(n * per_step, max_reserved_trace));
    }
    const std::size_t monitors = simulator.threshold_monitors.size() + simulator.forced_switches.size();
    if (n > 0 && options.enable_events && monitors > 0) {
        // Reserves for at most three events per sample, whatever the monitor count.
        result.events.reserve(std::min(monitors * n, 3 * n));
    }

    // Also refills limits.quantity_devices in step with the returned list.
    std::vector<ErrorQuantity> judged = reactive_quantities(circuit, limits.quantity_devices);
    // Temperature scaling needs a thermal service, thermal enabled and the loss-with-scaling
    // policy, all three.
    temperature_scaled = simulator.services.thermal && options.thermal.enable &&
                         options.thermal.policy == ThermalCouplingPolicy::LossWithTemperatureScaling;
    if (judged.empty() && temperature_scaled) {
        // The temperatures are the only states: every unknown carries their errors.
        for (Eigen::Index i = 0; i < x0.size(); ++i) {
            // Unknowns at or above num_nodes are flagged the way inductor branches are.
            judged.push_back({i, -1, i >= circuit.num_nodes()});
        }
    }
    // The judge gets the initial state, the judged quantities and the full time span.
    error_judge.start_run(x0, judged, options.tstop - options.tstart);
    // Nothing of an earlier run steers this one (kept pattern analyses give the same factors),
    // a floor it lowered included.
    simulator.timestep_controller.config.dt_min = options.dt_min;
    // Restarting after the floor reset makes the controller begin from the configured dt_min.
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

    // Order control and variable stepping are read once here and fixed for the run.
    order_control = order_control_in_effect(options);
    x = x0;
    x_prev = x0;
    t = options.tstart;
    variable_mode = variable_stepping_in_effect(options);
    bounds = RunStepBounds::for_run(options, simulator.timestep_controller.config, variable_mode);
    // For example, with dt_floor 1e-9 the floor is 1e-12 unless the time axis unit at the largest
    // end time is coarser, in which case that unit wins.
    lowest_floor = std::max(1e-3 * bounds.dt_floor,
                            time_axis_unit(std::max(std::abs(options.tstart), std::abs(options.tstop))));
    if (variable_mode) {
        // Variable stepping proposes the clamped configured dt, never negative.
        proposed_dt = std::max(clamp_step(options.dt), 0.0);
    } else {
        grid = FixedStepGrid::start(options);
        // Fixed stepping proposes the grid's step from tstart.
        proposed_dt = grid.step_from(t, grid.h);
    }
    // A step ending within the scheduler's tolerance of a control instant is on it.
    circuit.control_sample_reach =
        edge_at_step_end *
        edge_search_tolerance(bounds.dt_floor, std::max(std::abs(options.tstart), std::abs(options.tstop)));
    // Steps are cut at the edges of generators that follow their input, within the tolerance.
    circuit.generator_edge_reach = 2.0 * bounds.edge_tolerance();
    // The sources' levels count an edge as reached where the scheduler does.
    circuit.source_edge_floor = bounds.dt_floor;

    // Kept so recovery can return Newton options to their start-of-run values after it changes
    // them.
    recovery.saved_newton_options = simulator.services.nonlinear_solve->newton_options();
    recovery.has_switching_source = std::any_of(circuit.devices.begin(), circuit.devices.end(), is_switching_source);
    recovery.global_recovery_enabled = recovery.has_switching_source || options.linear_solver.allow_fallback;
    recovery.global_pass_limit = recovery.has_switching_source ? 3 : 2;
    // Baseline of switch changes already counted, so later comparisons see only this run's
    // changes.
    drivers.switch_changes_seen = circuit.switch_state_changes();
    drivers.may_strand_drive = switching_may_strand_a_drive(circuit);
    limits.pace_window_start = t;
    // devices.size() is one past the last index, so it marks that no device has been picked yet.
    limits.window_switching_device = circuit.devices.size();
    limits.slow_switching_device = circuit.devices.size();

    // An empty time window has no step to size; the run then only records its start.
    stepper.start_run(x, options.tstart, proposed_dt, !(options.tstop > options.tstart));

    // Started after stepper.start_run, with the same initial state and step bounds.
    discontinuity.start_run(x, variable_mode, bounds);
    std::vector<ForcedSwitchEventMonitor> forced;
    forced.reserve(simulator.forced_switches.size());
    for (const ForcedSwitchRecord& record : simulator.forced_switches) {
        // Each forced switch starts as a monitor with no previous observation.
        forced.push_back({record.name, record.device_index, record.t1_node, record.t2_node, std::nullopt});
    }
    // The orchestrator gets the same sample reservation n as result.time and result.states.
    orchestrator.emplace(options, circuit, simulator.services, result, n, options.tstart, std::move(forced),
                         simulator.threshold_monitors);
    make_event_adaptors();
    // No caller sees the result before the run returns it.
    orchestrator->telemetry_module.defer_sample_writes = true;
    // Initialised with x0 before the first sample is emitted below.
    orchestrator->on_run_initialize(x0);
    if (temperature_scaled) {
        // Only under temperature scaling does the stepper track device temperatures, starting at
        // tstart.
        stepper.follow_temperatures_from(t);
    }
    // The assembly ties the nodes that nothing else fixes to ground; the run names them.
    for (const FloatingNodeGroup& group : circuit.assembly_bindings().floating_nodes) {
        std::vector<std::string> names;
        names.reserve(group.nodes.size());
        for (const int node : group.nodes) {
            names.push_back(circuit.node_name(node));
        }
        // One warning per floating group at tstart, named after its first node; the message gives
        // all names and the tie conductance.
        result.events.push_back({options.tstart, SimulationEventType::ConvergenceWarning, names.front(),
                                 floating_nodes_message(names, floating_node_conductance), 0.0, 0.0});
    }
    // Under order control the controller picks the companions, whatever the integrator.
    if (std::string substitution = substituted_integrator_message(options.integrator, order_control);
        !substitution.empty()) {
        result.events.push_back({options.tstart, SimulationEventType::ConvergenceWarning, "integrator",
                                 std::move(substitution), 0.0, 0.0});
    }
    // Emitted after the warnings, so those events precede anything the first sample triggers.
    emit_transient_sample(x0, options.tstart);
    // The start's sample bound the virtual components, if there are any.
    const VirtualBindings& bound = circuit.virtual_bindings();
    // True only when no data or event callback, no control, no PWM duty callback, no virtual
    // control block and no event device exists, so nothing outside the run can observe or steer it
    // before it returns.
    drivers.closed_to_callers = !data_callback && !event_callback && control == nullptr &&
                                std::none_of(circuit.devices.begin(), circuit.devices.end(), has_duty_callback) &&
                                !bound.any_control_block && !bound.any_event_device;
}

void TransientRun::finish() {
    result.total_time_seconds = seconds_since(started);
    report_held_steps();
    // A success message already set by the run is kept; the default is used only when it is empty.
    if (result.success) {
        result.final_status = SolverStatus::Success;
        if (result.message.empty()) {
            result.message = "Transient completed";
        }
    } else if (result.backend_telemetry.failure_reason.empty() &&
               result.diagnostic != SimulationDiagnosticCode::None) {
        result.backend_telemetry.failure_reason = std::string(failure_reason_name(result.diagnostic));
    }
    // Summaries over unkept samples would describe the last two; loss totals still tell an overflow.
    if (simulator.keep_output) {
        orchestrator->on_finalize();
    } else if (options.enable_losses && simulator.services.loss) {
        // Loss totals are finalised over the simulated time actually covered, t - tstart.
        check_loss_totals(result, simulator.services.loss->finalize(t - options.tstart));
    }
    result.linear_solver_telemetry = simulator.services.linear_solve->linear_solver().telemetry();

    const AssemblerTelemetry& direct = simulator.direct_assembly_telemetry;
    const AssemblerTelemetry service = simulator.services.equation_assembler->telemetry();
    BackendTelemetry& telemetry = result.backend_telemetry;
    // Sums the simulator's direct assembly counts with the assembler service's, saturating at the
    // int maximum.
    telemetry.equation_assemble_system_calls = saturated_int(direct.system_calls + service.system_calls);
    telemetry.equation_assemble_residual_calls = saturated_int(direct.residual_calls + service.residual_calls);
    telemetry.equation_assemble_system_time_seconds = direct.system_seconds + service.system_seconds;
    telemetry.equation_assemble_residual_time_seconds = direct.residual_seconds + service.residual_seconds;
}

}  // namespace tarvex::v1
