#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <Eigen/Core>

#include "tarvex/core/commutation_states.hpp"
#include "tarvex/simulation/stepping/fixed_step_grid.hpp"
#include "tarvex/solvers/elapsed_seconds.hpp"
#include "tarvex/simulation/stepping/run_step_bounds.hpp"
#include "tarvex/simulation/runtime/runtime_module_orchestrator.hpp"
#include "tarvex/simulation/simulator/output_budget.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace tarvex::v1 {

// One call of Simulator::run_transient_native_impl: the run state shared by the step loop,
// the recovery ladder and the sample output. Lives on the caller's stack for one run; the
// orchestrator points into the result, so a run is neither copied nor moved.
class TransientRun {
public:
    TransientRun(Simulator& simulator, const Eigen::VectorXd& x0, Simulator::DataCallback data_callback,
                 Simulator::EventCallback event_callback, tarvex::SimulationControl* control);
    TransientRun(const TransientRun&) = delete;
    TransientRun& operator=(const TransientRun&) = delete;
    // The simulator's solves no longer follow this run's temperatures, nor lone mixed-domain
    // steps its grid.
    ~TransientRun() {
        simulator.thermal_state_time = std::numeric_limits<double>::quiet_NaN();
        circuit.control_sample_reach = 0.0;
        circuit.generator_edge_reach = 0.0;
    }

    SimulationResult run();

private:
    // transient_loop.cpp
    void set_up();
    // Asked before every step; a run without a control has nothing to ask.
    bool stop_requested() { return control != nullptr && control_stops_run(); }
    bool control_stops_run();
    double next_proposal();
    // An attempt of dt from t, the rest of its fields at their defaults.
    StepAttemptContext attempt_context(double dt) const;
    // One step from t: attempts until accepted or out of retries. False ends the run.
    bool take_step(double dt);
    // Clips the attempt onto a source breakpoint (fixed mode) or flags it as ending there.
    void clip_to_source_breakpoint(double& dt, StepAttemptContext& context);
    // Variable mode: ends the attempt on the breakpoint it would cross or stop just short of.
    void end_variable_step_on_breakpoint(double& dt, StepAttemptContext& context);
    // True when the solved attempt was shortened to a threshold crossing and must be redone.
    bool split_at_threshold_crossing(double& dt, StepAttemptContext& context, const NewtonResult& r);
    // True when a generator whose duty follows its input switches, by the solved attempt, at
    // another instant than the one the attempt was placed by: the attempt is redone from its
    // unclipped length with the generator's corrected line (dt then holds that length).
    bool corrects_generator_edges(double& dt, const NewtonResult& r);
    // Error control of a solved variable step; false when the step is rejected (dt then
    // holds the retry size).
    bool passes_error_control(double& dt, const NewtonResult& r);
    // Local error ratio of the solved step r of length dt: against the error history, or by
    // a half step where the history cannot judge it.
    // error_power receives the power of the step length the ratio grows with.
    double step_error(double dt, const NewtonResult& r, int& error_power);
    // Order and error constant of the method the attempt is solved with, and whether its
    // error is spread over the run.
    LocalErrorModel local_error_model() const;
    LocalErrorModel method_error_model() const;
    double preferred_order_ratio(double dt, const Eigen::VectorXd& x_new) const;
    // The estimator's local error of x_new under model: the one step_error took for the
    // same attempt when it judged by that model, else a fresh one.
    double local_error_of(double dt, const Eigen::VectorXd& x_new, const LocalErrorModel& model) const;
    // Solves the attempt from t over dt into r, with the sources before their edge when the
    // step ends on one.
    void solve_attempt(NewtonResult& r, double dt);
    // The step of dt about to be taken starts at a discontinuity. A very short
    // backward-Euler step from the current state finds the state just after it (unknowns
    // without inertia, a source's node say, may jump there; a second one follows where a
    // capacitor's voltage or an inductor's current was forced to jump) and the derivatives
    // after it, which become the devices' histories, so that the integrator carries on from
    // them rather than from the derivatives before the discontinuity; the run moves on to
    // it, and dt shrinks by as much. The error history starts afresh from that state.
    // first_micro_step, when positive, is the span of a located commutation: the length of
    // the micro steps, which the runtime modules then see as a piece of their own.
    void restart_integration(double& dt, double first_micro_step = 0.0);
    // The capacitors' currents after the restart's micro steps, from a probe step where they
    // agree within the micro steps' rounding.
    void take_restart_currents(double dt);
    // The length of a backward-Euler probe from t before a step of dt
    // (RunStepBounds::probe_step); 0 where there is none.
    double probe_step(double dt);
    // A capacitor's voltage or an inductor's current differs between the two states by more
    // than its absolute tolerance.
    bool reactive_state_jumped(const Eigen::VectorXd& before, const Eigen::VectorXd& after) const;
    // Whether the micro steps of length h from before to first to second leave above the
    // tolerance a mode faster than the step floor.
    bool jump_left_after(const Eigen::VectorXd& before, const Eigen::VectorXd& first, const Eigen::VectorXd& second,
                         double h) const;
    // Some unknown (a node voltage, a branch current) moved by more than its tolerance.
    bool state_jumped(const Eigen::VectorXd& before, const Eigen::VectorXd& after) const;
    // Drivers take their sources' state at t; a switching restarts integration.
    void follow_switch_drivers();
    // The drivers followed their sources at time, and nothing that may make them switch
    // anything there has run since.
    bool drivers_current_at(double time) const;
    void accept(double dt, NewtonResult& r);
    // The thermal service's state stands at the run's time t now.
    void note_thermal_state() {
        if (temperature_scaled) {
            simulator.thermal_state_time = t;
        }
    }
    // Starts, goes on with or ends the backward-Euler steps after a commutation, at the
    // accepted state x of a step of length dt, before it joins the error history.
    void settle_commutation(bool commuted, double dt);
    bool rings_after_restart(double dt, const NewtonResult& r) const;
    // The solved attempt r of dt changed a commuting device's state between its ends: true
    // when it must be taken again (dt then holds its new length).
    bool handle_commutation_within_step(double& dt, const NewtonResult& r);
    // The longest step from t, up to dt, that changes no commuting device's state and the
    // shortest that does.
    struct CommutationBracket {
        double before = 0.0;
        double after = 0.0;
        bool found = false;  // false: a probe could not be solved
    };
    // end: the attempt's solution, whose change is located.
    CommutationBracket locate_commutation(double dt, const Eigen::VectorXd& end);
    void damp_first_stage_after_restart();
    bool first_stage_dampable() const;
    bool steps_on_backward_euler() const;
    // A retry shorter than the attempt no longer ends next to the commutation it located.
    void forget_commutation_split() { commutation_split = false; }
    // The run's own method, outside any one-step restart, is the trapezoidal rule.
    bool steps_on_trapezoidal() const;
    void finish();

    // step_recovery.cpp
    void start_stiffness_cooldown();
    void apply_stiffness_profile(double& dt);
    void note_accepted_iterations(int iterations);
    // Solves the failed attempt once more with full, limited Newton steps; last holds the
    // outcome.
    void retry_with_plain_newton(double dt, NewtonResult& last);
    // A failed solve; dt becomes the size of the next attempt.
    void handle_failed_attempt(double& dt, const StepAttemptContext& context, const NewtonResult& r);
    // The plan's stage applied; returns the size of the next attempt.
    double apply_recovery_stage(const RecoveryPlan& plan, double next_dt, std::string& label,
                                FallbackReasonCode& reason);
    double apply_regularization_stage(double next_dt, std::string& label, FallbackReasonCode& reason);
    void reject_by_error_control(double& dt, double dt_next);
    // Failed solves within a step are evidence of stiffness: enough of them start the profile.
    void note_failed_solve();
    bool consume_fixed_recovery_budget(const char* label, double dt, const NewtonResult& r);
    void end_attempts();
    // Retries used up: hold, global recovery or failure. False ends the run.
    bool handle_exhausted_step(double dt_last, const NewtonResult& last);
    void hold_advance(double dt_last, const NewtonResult& last);
    void run_global_recovery(double dt_last, const NewtonResult& last);
    void fail_run(double dt_last, const NewtonResult& last);
    // What ended the attempts of a step, for the failure message.
    std::string failure_cause(const NewtonResult& last) const;
    // A run that held steps failed, whatever else it reports.
    void report_held_steps();
    void use_stiff_integrator();
    void reset_bdf_order();
    void raise_transient_gmin();
    void restore_newton_options();

    // transient_limits.cpp
    // True, with the run failed, once the stored output fills its memory budget.
    bool output_limit_reached();
    // Heap bytes of the texts stored so far: the trace entries' and the events', the channels'
    // names and metadata.
    double stored_text_bytes();
    // Fails the run: a step of dt no longer changes t in floating point.
    void end_at_stalled_time(double dt);
    // Counts an accepted variable step towards the pace of the run.
    void note_step_pace(bool commuted);
    // True, with the run failed, once its steps have covered time too slowly, for long
    // enough, to reach its stop.
    bool stopped_advancing();

    // transient_samples.cpp
    void emit_transient_sample(const Eigen::VectorXd& state, double time);
    // The sample just after the edge the last sample ended on, before the step of dt from
    // it: the state the restart's micro steps reached, or a probe step solved for it alone
    // where the method takes none; none when the state did not jump.
    void record_state_after_edge(double dt);
    // Stored and handed to the data callback, every channel holding its value at the state
    // (the blocks and drivers acted at the sample before, and act again only at the next).
    void emit_state_after_edge(const Eigen::VectorXd& state, double time);
    void store_sample(const Eigen::VectorXd& state, double time);
    // A run that keeps no output (Simulator::keep_output) and holds two samples already: the
    // later becomes the first and the new one takes the second slot's storage; the channels
    // keep the later's values, the events and trace entries go.
    void replace_kept_sample(const Eigen::VectorXd& state, double time);
    // A fixed run records its grid points and tstop (and the state just after an edge that
    // falls on one); a step that ends between them on a
    // sampled controller's instant (the event scheduler ends steps there) runs the
    // mixed-domain step unrecorded, so that the controller is sampled on its instant, as in
    // a variable run, and not at the grid point after it.
    void run_unrecorded_control_step(const Eigen::VectorXd& state, double time);
    // The mixed-domain step of a sample (recorded) or of a controller's instant.
    void mixed_domain_step(const Eigen::VectorXd& state, double time, bool recorded);
    bool sample_due(bool grid_point_reached) const;
    void count_step_path();
    void trace(FallbackReasonCode reason, SolverStatus status, double dt, std::string_view action);
    void trace(FallbackReasonCode reason, SolverStatus status, double dt, std::string_view action, int retry_index);
    void make_event_adaptors();

    // Step size helpers of either mode.
    // The step from t that the run's time axis holds for an attempt of dt: the companions
    // integrate over the step the run records, so that rounding far from zero moves the
    // time points but never the physics. 0 when the step cannot move t.
    double stored_step(double dt) const;
    double fit_step(double dt);
    double clamp_step(double dt) const { return bounds.clamp_variable_step(dt, t); }
    bool near_stop(double time) const;
    void clear_multistage() { simulator.clear_multistage_record(); }

    // Backward-Euler companions while it lives (order 1 under BDF order control), which
    // carry no derivative over from before the step; the run's integrator and order come
    // back when it ends.
    class OneStepCompanions {
    public:
        OneStepCompanions(TransientRun& run, bool active);
        OneStepCompanions(const OneStepCompanions&) = delete;
        OneStepCompanions& operator=(const OneStepCompanions&) = delete;
        ~OneStepCompanions() { release(); }
        void release();

    private:
        Circuit& circuit;
        BDFOrderController& orders;
        bool saved = false;
        Integrator integrator = Integrator::BDF1;
        int companion_order = 1;
        int order = 1;
    };

    // The solver settings the recovery ladder hardens for a run's own steps (the Newton
    // options, the linear-solver stack) as they were when it started, put back however it
    // ends: the next run starts from the simulator's settings, not from its predecessor's
    // last rescue.
    class SolverSettingsRestore {
    public:
        explicit SolverSettingsRestore(Simulator& simulator);
        SolverSettingsRestore(const SolverSettingsRestore&) = delete;
        SolverSettingsRestore& operator=(const SolverSettingsRestore&) = delete;
        ~SolverSettingsRestore();

    private:
        Simulator& simulator;
        NewtonOptions newton_options;
        LinearSolverStackConfig linear_solver;
    };

    Simulator& simulator;
    Circuit& circuit;
    const SimulationOptions& options;
    const Eigen::VectorXd& x0;
    Simulator::DataCallback data_callback;
    Simulator::EventCallback event_callback;
    tarvex::SimulationControl* control;

    SimulationResult result;
    MonotonicClock::time_point started;
    std::optional<RuntimeModuleOrchestrator> orchestrator;
    ThresholdLocator threshold_locator;
    ThresholdRecorder threshold_recorder;
    ForcedEventRecorder forced_event_recorder;

    double t = 0.0;
    Eigen::VectorXd x;
    // Conductances follow the temperatures: every solve stamps the scales at its own time.
    bool temperature_scaled = false;
    Eigen::VectorXd x_prev;
    // Each step is solved into this one result, so that steps reuse its storage; so are the
    // probes that come before a step's attempts.
    NewtonResult step_result;
    double proposed_dt = 0.0;
    std::optional<double> carried_dt;
    bool variable_mode = false;
    // BDF order control picks the companions (order_control_in_effect).
    bool order_control = false;
    FixedStepGrid grid;
    RunStepBounds bounds;
    int retry = 0;
    bool attempts_ended = false;
    bool ends_at_event = false;
    // The current attempt ends on a source breakpoint.
    bool ends_at_breakpoint = false;
    // Its length before it was shortened to end there.
    double unclipped_dt = 0.0;
    // The breakpoint the current attempt ends on. A fixed grid's point counts as on it when
    // the rounding of the time axis left the point just short of it.
    double attempt_breakpoint = 0.0;
    // The last breakpoint an accepted step ended on: drivers follow their sources from there,
    // so that a grid point just short of an edge still switches at it.
    double breakpoint_reached = -std::numeric_limits<double>::infinity();
    // The step about to be taken starts at a discontinuity: the run's start, a source
    // breakpoint, a threshold crossing, a switching of a driven switch or a diode or IGBT
    // that commuted over the last step; integration restarts there (restart_integration).
    // Whoever else switches the topology between steps may set it too.
    bool restart_pending = false;
    // The step in progress started at a discontinuity.
    bool step_restarted = false;
    // The restart's derivatives could not be found: the step runs on one-step companions.
    bool restart_one_step = false;
    // The restart's micro step that the step in progress started after; 0 without one.
    double restart_offset = 0.0;
    // The length of each of those micro steps; 0 without one.
    double restart_micro_step = 0.0;
    // The runtime modules saw those micro steps as a piece of their own.
    bool restart_accounted = false;
    // The state the micro steps across a located commutation started from.
    Eigen::VectorXd restart_entry;
    // The last sample fell on a source breakpoint (a grid point of a fixed run, any step's end
    // in a variable one): it holds the state before the edge, and the state just after it is
    // recorded as well (Simulator::record_edge_states), so that a series read from the samples
    // (an average, a trapezoid) sees the jump where it is rather than spread over the next
    // step.
    bool record_after_edge = false;
    NewtonResult restart_start;
    // The half step that judges a step without error history.
    NewtonResult half_step_result;
    // Under order control, the step backward Euler allows over the step the trapezoidal rule
    // allows, for the last step that passed error control; negative without both estimates.
    double order_preference = -1.0;
    // The local error step_error took for the attempt in progress, and its model (order 0:
    // none); the order decision judges the same points by the same models.
    LocalErrorModel judged_model;
    double judged_local_error = -1.0;
    // Under order control, the other order's error of the same points, taken with it.
    LocalErrorModel paired_model;
    double paired_local_error = -1.0;
    bool calendar_clipped = false;
    // Attempts of the current step redone to place a generator's edge.
    int generator_corrections = 0;
    bool split_done = false;
    // A commutation within the current step was located; the attempt in progress was
    // shortened to end just before it, from unsplit_dt.
    bool commutation_located = false;
    bool commutation_split = false;
    double unsplit_dt = 0.0;
    // The last accepted step ended just before a commutation located within this span:
    // the restart's first micro step crosses it.
    double commutation_span = 0.0;
    NewtonResult commutation_probe;
    bool error_flag = false;
    int post_event_steps = 0;
    int post_event_steps_at_start = 0;
    int cooldown = 0;
    bool stiff_integrator_active = false;
    // Attempts of the current step whose solve failed.
    int rejection_streak = 0;
    // The attempt before the current one failed to solve (rather than failed the error test).
    bool retry_after_failed_solve = false;
    int newton_streak = 0;
    int hold_count = 0;
    int global_passes = 0;
    bool global_recovery_ran = false;
    int regularization_escalations = 0;
    NewtonOptions saved_newton_options;
    bool newton_options_changed = false;
    bool has_switching_source = false;
    bool global_recovery_enabled = false;
    int global_pass_limit = 2;
    // Holds of the whole run: a held step has no solution, so the run fails, and its
    // closing message counts them.
    int held_steps = 0;
    double first_hold_time = 0.0;
    SolverStatus held_status = SolverStatus::Success;
    // The transient Gmin the last accepted step needed because its system was singular
    // without it (a node without a path to ground, say): the next step starts with it, so
    // that it does not cut its step down the ladder to find it again. 0 without one.
    double carried_gmin = 0.0;
    // An attempt of the current step failed on a singular system.
    bool singular_attempt = false;
    // Local error ratio of the last step the error control rejected.
    double rejected_error = 0.0;
    // The circuit's count of switchings when the last step started.
    std::uint64_t switch_changes_seen = 0;
    // Between steps only the engine's own code runs: no data, event or duty callback, no
    // control, no control block or event device in the samples' mixed-domain steps. Nothing
    // then changes a source, a switch or a binding from one step's end to the next's start.
    bool steps_closed_to_callers = false;
    // The drivers followed their sources at drivers_followed_at, and nothing has run since
    // that may make them switch anything there.
    bool drivers_current = false;
    double drivers_followed_at = 0.0;
    // The commuting devices' states at the point integration last went on from: the last
    // accepted step or the restart's micro step.
    CommutationStates commutations;
    // A commutation's fast transient is being damped by backward-Euler steps.
    bool settling_commutation = false;
    // Fixed steps on the trapezoidal rule still to take with backward Euler after a restart
    // that set off a mode far faster than the step (rings_after_restart).
    int settling_restart_steps = 0;
    // The device index of each quantity the error control judges.
    std::vector<std::size_t> quantity_devices;
    // Samples the output budget holds (infinite for a run that keeps none).
    double samples_fitting = 0.0;
    // The pace of a variable run: steps and the time they started at in the current window,
    // consecutive windows too slow to reach the stop, since when, and a commuting device
    // that changed state in them (none: the device count).
    int pace_steps = 0;
    double pace_window_start = 0.0;
    int slow_windows = 0;
    double slow_since = 0.0;
    std::size_t window_switching_device = 0;
    std::size_t slow_switching_device = 0;
    // The output of the last full budget check and the limit it was checked against, with a
    // sample count found within that limit for the same other counts: the bytes never fall
    // as the samples grow, so any count up to it fits as well.
    bool budget_known = false;
    StoredOutput budget_checked;
    std::size_t budget_limit_checked = 0;
    std::size_t samples_within_budget = 0;
    // What stored_text_bytes has counted: the trace entries and events so far (each once, as
    // they are only ever appended), the channels and their metadata other than those the
    // telemetry module counts, as last seen.
    struct CountedTexts {
        std::size_t trace_entries = 0;
        std::size_t events = 0;
        double entry_bytes = 0.0;
        std::size_t channels = 0;
        std::size_t metadata = 0;
        double channel_bytes = 0.0;
    };
    CountedTexts texts_counted;
};

}  // namespace tarvex::v1
