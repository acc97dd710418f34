#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "tarvex/core/ground_paths.hpp"
#include "tarvex/simulation/integration/discontinuity.hpp"
#include "tarvex/simulation/integration/error_judge.hpp"
#include "tarvex/simulation/runtime/runtime_module_orchestrator.hpp"
#include "tarvex/simulation/simulator/output_budget.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"
#include "tarvex/simulation/stepping/fixed_step_grid.hpp"
#include "tarvex/simulation/stepping/run_step_bounds.hpp"
#include "tarvex/simulation/stepping/step_plan.hpp"
#include "tarvex/solvers/elapsed_seconds.hpp"

namespace tarvex::v1 {

// What became of one attempt at a step: taken; taken again at once, counting no retry (it
// was shortened to end at an event, or its method changes); retried after a failure, with a
// retry counted; or the run ends.
enum class AttemptVerdict { accepted, redo, retry, end_run };

// An attempt's verdict with the length of the next attempt (when it is taken again).
struct AttemptOutcome {
    AttemptVerdict verdict = AttemptVerdict::accepted;
    double next_dt = 0.0;
    // Taken again on backward Euler, which damps the fast mode the attempt showed.
    bool backward_euler = false;
};

// The attempt in progress at one step, and what the step learnt of its end. Reset when the
// step starts.
struct StepRecord {
    int retry = 0;
    // No further attempt: the ladder gave up, or a futile retry.
    bool attempts_ended = false;
    // The step ends at an event or breakpoint (sets the stiffness cooldown).
    bool ends_at_event = false;
    // The current attempt ends on a source breakpoint, at attempt_breakpoint; its length
    // before it was shortened to end there.
    bool ends_at_breakpoint = false;
    double attempt_breakpoint = 0.0;
    double unclipped_dt = 0.0;
    // The attempt was shortened onto a source breakpoint (fixed mode).
    bool calendar_clipped = false;
    // The attempt was shortened onto a sine source's turning point (variable mode).
    bool ends_at_turning_point = false;
    // The step was split at a threshold crossing.
    bool split_done = false;
    // A commutation within the step was located; the attempt in progress was shortened to
    // end just before it, from unsplit_dt.
    bool commutation_located = false;
    bool commutation_split = false;
    double unsplit_dt = 0.0;
    // The span of the bracket of the commutation the attempt ends just before.
    double commutation_span = 0.0;
    // Attempts redone to place a generator's edge.
    int generator_corrections = 0;
    // An event-sensitive step exceeded the error tolerance, or a step was accepted at the
    // floor.
    bool error_flag = false;
    int post_event_steps_at_start = 0;
    // The length of the last attempt solved.
    double last_dt = 0.0;
    // Under order control, the step backward Euler allows over the step the trapezoidal rule
    // allows, for the attempt that passed error control; negative without both estimates.
    double order_preference = -1.0;
    // What integration did at the step's start (and within it, across a located commutation):
    // its offset the sum of the micro steps.
    Restart restart;
    // TR-BDF2 takes the step's first stage by backward Euler.
    bool damped_first_stage = false;
};

// The recovery ladder's memory, from step to step.
struct RecoveryState {
    int cooldown = 0;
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
};

// What the switch drivers did, and when the circuit last switched: a switching since the
// last step restarts integration.
struct DriverWatch {
    std::uint64_t switch_changes_seen = 0;
    // Between steps only the engine's own code runs: no data, event or duty callback, no
    // control, no control block or event device in the samples' mixed-domain steps. Nothing
    // then changes a source, a switch or a binding from one step's end to the next's start.
    bool closed_to_callers = false;
    // The drivers followed their sources at followed_at, and nothing has run since that may
    // make them switch anything there.
    bool current = false;
    double followed_at = 0.0;
    // The last breakpoint an accepted step ended on: drivers follow their sources from there,
    // so that a grid point just short of an edge still switches at it.
    double breakpoint_reached = -std::numeric_limits<double>::infinity();
    // A switching may leave a current source without a path (switching_may_strand_a_drive),
    // decided once per run; the paths the last check after a switching found.
    bool may_strand_drive = false;
    GroundPaths paths_after_switching;
};

// The run's limits on its output and its pace.
struct RunLimits {
    // Samples the output budget holds (infinite for a run that keeps none).
    double samples_fitting = 0.0;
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
    // The pace of a variable run: steps and the time they started at in the current window,
    // consecutive windows too slow to reach the stop, since when, and a commuting device
    // that changed state in them (none: the device count).
    int pace_steps = 0;
    double pace_window_start = 0.0;
    int slow_windows = 0;
    double slow_since = 0.0;
    std::size_t window_switching_device = 0;
    std::size_t slow_switching_device = 0;
    // The device index of each quantity the error control judges, to name the one that held
    // the steps short.
    std::vector<std::size_t> quantity_devices;
};

// One call of Simulator::run_transient_native_impl. Lives on the caller's stack for one run;
// the orchestrator points into the result, so a run is neither copied nor moved. The map of
// the step core is in simulation/integration/README.md.
class TransientRun {
public:
    TransientRun(Simulator& simulator, const Eigen::VectorXd& x0, Simulator::DataCallback data_callback,
                 Simulator::EventCallback event_callback, tarvex::SimulationControl* control);
    TransientRun(const TransientRun&) = delete;
    TransientRun& operator=(const TransientRun&) = delete;
    ~TransientRun();

    // A variable run records the steps it takes into plan, or takes those of plan instead of
    // choosing its own (StepPlan). Set before run(); fixed runs ignore both.
    void record_steps_into(StepPlan& plan) { recorded_steps = &plan; }
    void follow_steps_of(const StepPlan& plan) { followed_steps = &plan; }

    SimulationResult run();

private:
    // transient_setup.cpp
    void set_up();
    void finish();

    // transient_loop.cpp: the step loop.
    // Asked before every step; a run without a control has nothing to ask.
    bool stop_requested() { return control != nullptr && control_stops_run(); }
    bool control_stops_run();
    double next_proposal();
    // The next step of the followed plan from t, with the planned order taken.
    double planned_step();
    // One step from t: attempts until accepted or out of retries. False ends the run.
    bool take_step(double dt);
    // Integration restarts at the step's start when something switched or the last step
    // ended at a discontinuity. False ends the run: the switching left no solution.
    bool start_step(double& dt);
    AttemptOutcome attempt(double dt, NewtonResult& r);
    // Solves the attempt from t over dt into r, with the sources before their edge when the
    // step ends on one.
    void solve_attempt(NewtonResult& r, double dt);
    // Judges the solved attempt r of dt: accepted, or taken again.
    AttemptOutcome judge(double dt, const NewtonResult& r, const StepAttemptContext& context);
    void accept(double dt, NewtonResult& r);
    // Drivers take their sources' state at t.
    void follow_switch_drivers();
    // At the discontinuity the step of dt starts at, a generator's input may jump (a source's
    // edge, a switching): probe steps just past it read the far side, and the generators'
    // targets switch at the discontinuity itself, not a step later.
    void follow_generator_input_jumps(double dt);
    // The drivers followed their sources at time, and nothing that may make them switch
    // anything there has run since.
    bool drivers_current_at(double time) const;
    // Applies what a restart did at the start of the step of dt (or within it): the run's
    // time, state and the step's length move on by its micro steps.
    void take_restart(const Restart& restart, double& dt);
    // The room from `from` to the next source breakpoint before a step of dt.
    double breakpoint_room(double from, double dt) const;

    // step_boundaries.cpp: where a step ends.
    StepAttemptContext attempt_context(double dt) const;
    // The attempt of dt clipped onto the source breakpoint inside it (fixed mode), or ending
    // exactly on the breakpoint or turning point it would cross or stop just short of
    // (variable mode); the step record and the context say where it ends.
    double clip_to_source_breakpoint(double dt, StepAttemptContext& context);
    double end_variable_step_on_breakpoint(double dt, StepAttemptContext& context);
    // Each of these judges the solved attempt r of dt; an answer is the length the attempt is
    // taken again with, none lets it pass.
    // The earliest threshold crossing inside the attempt: it ends there.
    std::optional<double> split_at_threshold_crossing(double dt, const StepAttemptContext& context,
                                                      const NewtonResult& r);
    // A generator whose duty follows its input switches, by the solved attempt, at another
    // instant than the one the attempt was placed by: the attempt is taken again from its
    // unclipped length with the generator's corrected line.
    std::optional<double> correct_generator_edges(double dt, const NewtonResult& r);
    // A commuting device changed its state between the attempt's ends: the attempt ends just
    // before the change, or a restart crosses it, or it runs on backward Euler.
    std::optional<AttemptOutcome> handle_commutation_within_step(double dt, const NewtonResult& r);
    // Error control of a solved variable step: the retry length when it is rejected.
    std::optional<double> reject_by_error(double dt, const NewtonResult& r);
    // The length of a backward-Euler probe from t before a step of dt
    // (RunStepBounds::probe_step); 0 where there is none.
    double probe_step(double dt);
    // The step from t that the run's time axis holds for an attempt of dt: the companions
    // integrate over the step the run records, so that rounding far from zero moves the
    // time points but never the physics. 0 when the step cannot move t.
    double stored_step(double dt) const;
    double fit_step(double dt);
    double clamp_step(double dt) const { return bounds.clamp_variable_step(dt, t); }
    bool near_stop(double time) const;
    // The proposal of dt from t is no step: the window's end is reached.
    bool window_reached(double dt) const;

    // step_recovery.cpp
    void start_stiffness_cooldown();
    // The attempt's length under the stiffness profile.
    double apply_stiffness_profile(double dt);
    void note_accepted_iterations(int iterations);
    // Solves the failed attempt once more with full, limited Newton steps; last holds the
    // outcome.
    void retry_with_plain_newton(double dt, NewtonResult& last);
    // A failed solve; returns the length of the next attempt.
    double handle_failed_attempt(const StepAttemptContext& context, const NewtonResult& r);
    // The plan's stage applied; returns the size of the next attempt.
    double apply_recovery_stage(const RecoveryPlan& plan, double next_dt, std::string& label,
                                FallbackReasonCode& reason);
    double apply_regularization_stage(double next_dt, std::string& label, FallbackReasonCode& reason);
    // A step the error control rejected; returns the length of the retry.
    double reject_by_error_control(double dt, double dt_next);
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
    void raise_transient_gmin();
    void restore_newton_options();

    // transient_limits.cpp
    // True, with the run failed, once the stored output fills its memory budget.
    bool output_limit_reached();
    // Heap bytes of the texts stored so far: the trace entries' and the events', the channels'
    // names and metadata.
    double stored_text_bytes();
    // True, with the run failed, when the accepted state x, a channel of the mixed-domain
    // step since the last call, or a number a virtual component keeps is not finite; the
    // message names it. One pass over each, allocating nothing unless it fails.
    bool ends_on_non_finite();
    // Fails the run: a step of dt no longer changes t in floating point.
    void end_at_stalled_time(double dt);
    // True, with the run failed, when the switches as they now stand leave a current source
    // driving nodes that no path joins to ground (find_ungrounded_drive at x and t).
    bool switching_stranded_a_drive();
    // Counts an accepted variable step towards the pace of the run.
    void note_step_pace(bool commuted);
    // True, with the run failed, once its steps have covered time too slowly, for long
    // enough, to reach its stop.
    bool stopped_advancing();

    // transient_samples.cpp
    void emit_transient_sample(const Eigen::VectorXd& state, double time);
    // The sample just after the edge the last sample ended on (at edge), before the step of
    // dt from it: the state the restart's micro steps reached, or a probe step solved for it
    // alone where the method takes none; none when the state did not jump. Its time is always
    // later than the edge's and earlier than the step's end; none when the axis holds no such
    // time.
    void record_state_after_edge(double edge, double dt);
    // Stored and handed to the data callback, every channel holding its value at the state
    // (the blocks and drivers acted at the sample before, and act again only at the next).
    void emit_state_after_edge(const Eigen::VectorXd& state, double time);
    void store_sample(const Eigen::VectorXd& state, double time);
    // A run that keeps no output (Simulator::keep_output) and holds two samples already: the
    // later becomes the first and the new one takes the second slot's storage; the channels
    // keep the later's values, the events and trace entries go.
    void replace_kept_sample(const Eigen::VectorXd& state, double time);
    // A fixed run records its grid points and tstop (and the state just after an edge that
    // falls on one); a step that ends between them on a sampled controller's instant (the
    // event scheduler ends steps there) runs the mixed-domain step unrecorded, so that the
    // controller is sampled on its instant, as in a variable run, and not at the grid point
    // after it.
    void run_unrecorded_control_step(const Eigen::VectorXd& state, double time);
    // The mixed-domain step of a sample (recorded) or of a controller's instant.
    void mixed_domain_step(const Eigen::VectorXd& state, double time, bool recorded);
    bool sample_due(bool grid_point_reached) const;
    void count_step_path();
    void trace(FallbackReasonCode reason, SolverStatus status, double dt, std::string_view action);
    void trace(FallbackReasonCode reason, SolverStatus status, double dt, std::string_view action, int retry_index);
    void make_event_adaptors();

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

    // Who the run serves.
    Simulator& simulator;
    Circuit& circuit;
    const SimulationOptions& options;
    const Eigen::VectorXd& x0;
    Simulator::DataCallback data_callback;
    Simulator::EventCallback event_callback;
    tarvex::SimulationControl* control;

    // What it gives back, and the runtime modules that fill it.
    SimulationResult result;
    MonotonicClock::time_point started;
    std::optional<RuntimeModuleOrchestrator> orchestrator;
    ThresholdLocator threshold_locator;
    ThresholdRecorder threshold_recorder;
    ForcedEventRecorder forced_event_recorder;

    // Where it stands: the accepted time and state, the state the step in progress started
    // from, and the steps' sizes.
    double t = 0.0;
    Eigen::VectorXd x;
    Eigen::VectorXd x_prev;
    // Each step is solved into this one result, so that steps reuse its storage.
    NewtonResult step_result;
    double proposed_dt = 0.0;
    std::optional<double> carried_dt;
    int post_event_steps = 0;

    // How it steps.
    bool variable_mode = false;
    // BDF order control picks the companions (order_control_in_effect).
    bool order_control = false;
    // Conductances follow the temperatures: every solve stamps the scales at its own time.
    bool temperature_scaled = false;
    FixedStepGrid grid;
    RunStepBounds bounds;
    StepPlan* recorded_steps = nullptr;
    const StepPlan* followed_steps = nullptr;

    // The step core's units and records (simulation/integration/README.md).
    Stepper& stepper;
    Discontinuity discontinuity;
    ErrorJudge error_judge;
    StepRecord step;
    RecoveryState recovery;
    DriverWatch drivers;
    RunLimits limits;
    // The last sample fell on a source breakpoint (a grid point of a fixed run, any step's end
    // in a variable one): it holds the state before the edge, and the state just after it is
    // recorded as well (Simulator::record_edge_states), so that a series read from the samples
    // (an average, a trapezoid) sees the jump where it is rather than spread over the next
    // step.
    bool record_after_edge = false;
    // A mixed-domain step ran (at last_mixed_domain_time) since ends_on_non_finite last looked
    // at its channels.
    bool channels_unchecked = false;
    double last_mixed_domain_time = 0.0;
    NewtonResult edge_probe;
    // The state past a discontinuity that a generator's input jump was read from.
    Eigen::VectorXd edge_state;
    NewtonResult commutation_probe;
};

}  // namespace tarvex::v1
