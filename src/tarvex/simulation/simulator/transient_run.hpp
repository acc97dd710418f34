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

// redo: taken again at once without counting a retry (shortened to an event, or a new method).
enum class AttemptVerdict { accepted, redo, retry, end_run };

struct AttemptOutcome {
    AttemptVerdict verdict = AttemptVerdict::accepted;
    double next_dt = 0.0;
    // Taken again on backward Euler, which damps the fast mode the attempt showed.
    bool backward_euler = false;
};

// The attempt in progress at one step, and what the step learnt of its end; reset per step.
struct StepRecord {
    int retry = 0;
    // No further attempt: the ladder gave up, or a futile retry.
    bool attempts_ended = false;
    // Ends at an event or breakpoint (sets the stiffness cooldown).
    bool ends_at_event = false;
    // Ends on the source breakpoint attempt_breakpoint; unclipped_dt is its length before.
    bool ends_at_breakpoint = false;
    double attempt_breakpoint = 0.0;
    double unclipped_dt = 0.0;
    // Shortened onto a source breakpoint (fixed mode) or a sine's turning point (variable).
    bool calendar_clipped = false;
    bool ends_at_turning_point = false;
    // Split at a threshold crossing.
    bool split_done = false;
    // A commutation inside was located; the attempt ends just before it (from unsplit_dt).
    bool commutation_located = false;
    bool commutation_split = false;
    double unsplit_dt = 0.0;
    double commutation_span = 0.0;
    int generator_corrections = 0;
    // An event-sensitive step exceeded the tolerance, or one was accepted at the floor.
    bool error_flag = false;
    int post_event_steps_at_start = 0;
    double last_dt = 0.0;
    // Under order control: backward Euler's allowed step over the trapezoidal rule's (ErrorJudge).
    double order_preference = -1.0;
    // What integration did at the step's start (and across a located commutation within it).
    Restart restart;
    // A backward-Euler probe of start_probe_step from the state the step's integration starts
    // from, after a restart; null: none.
    const Eigen::VectorXd* start_probe = nullptr;
    double start_probe_step = 0.0;
    // TR-BDF2 takes the step's first stage by backward Euler.
    bool damped_first_stage = false;
    // An attempt's solution overflowed a double.
    NumericOverflow overflow;
};

struct RecoveryState {
    int cooldown = 0;
    // Attempts of the current step whose solve failed.
    int rejection_streak = 0;
    // The last attempt failed to solve (rather than failed the error test).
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
    // A held step has no solution: the run fails and its message counts them.
    int held_steps = 0;
    double first_hold_time = 0.0;
    SolverStatus held_status = SolverStatus::Success;
    // Needed by the last step for a singular system: the next need not find it down the ladder.
    double carried_gmin = 0.0;
    bool singular_attempt = false;
    double rejected_error = 0.0;
};

// What the switch drivers did; a switching since the last step restarts integration.
struct DriverWatch {
    std::uint64_t switch_changes_seen = 0;
    // No caller's code runs between steps, so nothing changes a source, switch or binding.
    bool closed_to_callers = false;
    // The drivers followed their sources at followed_at and nothing that may switch has run since.
    bool current = false;
    double followed_at = 0.0;
    // So a grid point just short of an edge still switches at it.
    double breakpoint_reached = -std::numeric_limits<double>::infinity();
    // Decided once per run (switching_may_strand_a_drive).
    bool may_strand_drive = false;
    GroundPaths paths_after_switching;
};

struct RunLimits {
    // Samples the output budget holds (infinite for a run that keeps none).
    double samples_fitting = 0.0;
    // Bytes never fall as samples grow: up to samples_within_budget fits while the rest stays.
    bool budget_known = false;
    StoredOutput budget_checked;
    std::size_t budget_limit_checked = 0;
    std::size_t samples_within_budget = 0;
    // Trace entries and events are counted once each: they are only appended.
    struct CountedTexts {
        std::size_t trace_entries = 0;
        std::size_t events = 0;
        double entry_bytes = 0.0;
        std::size_t channels = 0;
        std::size_t metadata = 0;
        double channel_bytes = 0.0;
    };
    CountedTexts texts_counted;
    // A variable run's pace: windows too slow to reach the stop, and a device that commuted in
    // them (none: the device count).
    int pace_steps = 0;
    double pace_window_start = 0.0;
    int slow_windows = 0;
    double slow_since = 0.0;
    std::size_t window_switching_device = 0;
    std::size_t slow_switching_device = 0;
    // The device of each judged quantity, to name the one that held the steps short.
    std::vector<std::size_t> quantity_devices;
};

// One run on the caller's stack: the orchestrator points into the result, so it never moves.
// The step core's map: integration/README.md.
class TransientRun {
public:
    TransientRun(Simulator& simulator, const Eigen::VectorXd& x0, Simulator::DataCallback data_callback,
                 Simulator::EventCallback event_callback, tarvex::SimulationControl* control);
    TransientRun(const TransientRun&) = delete;
    TransientRun& operator=(const TransientRun&) = delete;
    ~TransientRun();

    // A variable run records its steps, or takes a plan's (StepPlan); set before run().
    void record_steps_into(StepPlan& plan) { recorded_steps = &plan; }
    void follow_steps_of(const StepPlan& plan) { followed_steps = &plan; }

    SimulationResult run();

private:
    // transient_setup.cpp
    void set_up();
    void finish();

    // transient_loop.cpp
    bool stop_requested() { return control != nullptr && control_stops_run(); }
    bool control_stops_run();
    double next_proposal();
    // The followed plan's next step from t, its order taken.
    double planned_step();
    // Attempts until accepted or out of retries. False ends the run.
    bool take_step(double dt);
    // Restarts integration where due. False: a switching left no solution.
    bool start_step(double& dt);
    AttemptOutcome attempt(double dt, NewtonResult& r);
    // With the sources before their edge when the step ends on one.
    void solve_attempt(NewtonResult& r, double dt);
    AttemptOutcome judge(double dt, const NewtonResult& r, const StepAttemptContext& context);
    void accept(double dt, NewtonResult& r);
    // How the accepted step starts, for the loss account.
    StepStart step_start() const;
    // Past a step of dt that ended (accepted or held): true at a grid point.
    bool advance_time(double dt);
    // The accepted state x at t, in a variable run's error history.
    void push_error_history(double dt);
    void follow_switch_drivers();
    // Probes just past the discontinuity read a generator's jumped input, so targets switch there.
    void follow_generator_input_jumps(double dt);
    bool drivers_current_at(double time) const;
    // The run's time, state and the step's length move on by the restart's micro steps.
    void take_restart(const Restart& restart, double& dt);
    // The room from `from` to the next source breakpoint before a step of dt.
    double breakpoint_room(double from, double dt) const;

    // step_boundaries.cpp
    StepAttemptContext attempt_context(double dt) const;
    // Onto the breakpoint inside (fixed), or one it would cross or stop just short of (variable).
    double clip_to_source_breakpoint(double dt, StepAttemptContext& context);
    double end_variable_step_on_breakpoint(double dt, StepAttemptContext& context);
    double end_on_breakpoint(double dt, StepAttemptContext& context);
    // Judges of a solved attempt: a value is the length it is taken again with.
    std::optional<double> split_at_threshold_crossing(double dt, const StepAttemptContext& context,
                                                      const NewtonResult& r);
    // A generator switches elsewhere than the attempt was placed by: retaken, unclipped.
    std::optional<double> correct_generator_edges(double dt, const NewtonResult& r);
    // It ends just before, a restart crosses it, or it runs on backward Euler.
    std::optional<AttemptOutcome> handle_commutation_within_step(double dt, const NewtonResult& r);
    // A rejection's retry, or the floor's step taken again on backward Euler.
    std::optional<AttemptOutcome> reject_by_error(double dt, const NewtonResult& r);
    void lower_floor_if_held(double err);
    // RunStepBounds::probe_step from t; 0 where there is none.
    double probe_step(double dt);
    // The step the axis holds: rounding far from zero moves time points, never the physics.
    double stored_step(double dt) const;
    double fit_step(double dt);
    double clamp_step(double dt) const { return bounds.clamp_variable_step(dt, t); }
    bool near_stop(double time) const;
    bool window_reached(double dt) const;

    // step_recovery.cpp
    void start_stiffness_cooldown();
    double apply_stiffness_profile(double dt);
    void note_accepted_iterations(int iterations);
    // Solves the failed attempt once more with full, limited Newton steps.
    void retry_with_plain_newton(double dt, NewtonResult& last);
    // An attempt that overflowed once already in this step overflows at a shorter one too.
    bool overflow_persists(const NewtonResult& r);
    // A step that overflowed and then solved with the transient shunt, solved again without:
    // r becomes the unshunted solve when it succeeds or overflows. False when it overflows.
    bool stands_without_shunt(NewtonResult& r, double dt);
    // These return the length of the next attempt.
    double handle_failed_attempt(const StepAttemptContext& context, const NewtonResult& r);
    double apply_recovery_stage(const RecoveryPlan& plan, double next_dt, std::string& label,
                                FallbackReasonCode& reason);
    double apply_regularization_stage(double next_dt, std::string& label, FallbackReasonCode& reason);
    double reject_by_error_control(double dt, double dt_next);
    // Failed solves are evidence of stiffness: enough of them start the profile.
    void note_failed_solve();
    bool consume_fixed_recovery_budget(const char* label, double dt, const NewtonResult& r);
    void end_attempts();
    // Retries used up: hold, global recovery or failure. False ends the run.
    bool handle_exhausted_step(double dt_last, const NewtonResult& last);
    void hold_advance(double dt_last, const NewtonResult& last);
    void run_global_recovery(double dt_last, const NewtonResult& last);
    void fail_run(double dt_last, const NewtonResult& last);
    std::string failure_cause(const NewtonResult& last) const;
    // A run that held steps failed, whatever else it reports.
    void report_held_steps();
    void raise_transient_gmin();
    void restore_newton_options();

    // transient_limits.cpp: each bool is true with the run failed.
    bool output_limit_reached();
    // Heap bytes of the stored trace entries, events, channel names and metadata.
    double stored_text_bytes();
    // x, a channel or a component's kept number; allocates nothing unless it fails.
    bool ends_on_non_finite();
    // A step of dt no longer changes t in floating point.
    void end_at_stalled_time(double dt);
    // The switches leave a current source driving nodes with no path to ground.
    bool switching_stranded_a_drive();
    void note_step_pace(bool commuted);
    // The steps covered time too slowly, for long enough, to reach the stop.
    bool stopped_advancing();

    // transient_samples.cpp
    void emit_transient_sample(const Eigen::VectorXd& state, double time);
    // The state just after the last sample's edge (the micro steps', or a probe's), before the
    // step's end; none when it did not jump or the axis holds no such time.
    void record_state_after_edge(double edge, double dt);
    // The step's start_probe, after a restart whose micro steps solved none.
    void probe_past_edge(double dt);
    // Every channel keeps its value: blocks and drivers act only at regular samples.
    void emit_state_after_edge(const Eigen::VectorXd& state, double time);
    void store_sample(const Eigen::VectorXd& state, double time);
    // A run that keeps no output holds two samples; events and trace entries go.
    void replace_kept_sample(const Eigen::VectorXd& state, double time);
    // A fixed step ending between grid points on a controller's instant samples it there.
    void run_unrecorded_control_step(const Eigen::VectorXd& state, double time);
    void mixed_domain_step(const Eigen::VectorXd& state, double time, bool recorded);
    bool sample_due(bool grid_point_reached) const;
    void count_step_path();
    void trace(FallbackReasonCode reason, SolverStatus status, double dt, std::string_view action);
    void trace(FallbackReasonCode reason, SolverStatus status, double dt, std::string_view action, int retry_index);
    void make_event_adaptors();

    // The next run starts from the simulator's solver settings, not the last rescue's.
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

    // The accepted time and state, and the state the step in progress started from.
    double t = 0.0;
    Eigen::VectorXd x;
    Eigen::VectorXd x_prev;
    // Every step solves into this one result, reusing its storage.
    NewtonResult step_result;
    double proposed_dt = 0.0;
    std::optional<double> carried_dt;
    int post_event_steps = 0;
    // Accepted steps since integration last restarted.
    int steps_since_restart = 0;
    // Steps in a row accepted at the floor against the error control, and how far it may fall.
    int floor_streak = 0;
    double lowest_floor = 0.0;

    bool variable_mode = false;
    bool order_control = false;
    // Conductances follow the temperatures: every solve stamps the scales at its own time.
    bool temperature_scaled = false;
    FixedStepGrid grid;
    RunStepBounds bounds;
    StepPlan* recorded_steps = nullptr;
    const StepPlan* followed_steps = nullptr;

    Stepper& stepper;
    Discontinuity discontinuity;
    ErrorJudge error_judge;
    StepRecord step;
    RecoveryState recovery;
    DriverWatch drivers;
    RunLimits limits;
    // The state just after the edge is recorded too, so a series read from the samples sees
    // the jump where it is rather than spread over the next step.
    bool record_after_edge = false;
    // A mixed-domain step ran since ends_on_non_finite last looked at its channels.
    bool channels_unchecked = false;
    double last_mixed_domain_time = 0.0;
    NewtonResult edge_probe;
    // The state past a discontinuity that a generator's input jump was read from.
    Eigen::VectorXd edge_state;
    NewtonResult commutation_probe;
    NewtonResult unshunted;
};

}  // namespace tarvex::v1
