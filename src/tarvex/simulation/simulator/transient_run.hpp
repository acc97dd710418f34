#pragma once

#include <optional>
#include <string>

#include <Eigen/Core>

#include "tarvex/simulation/fixed_step_grid.hpp"
#include "tarvex/solvers/elapsed_seconds.hpp"
#include "tarvex/simulation/run_step_bounds.hpp"
#include "tarvex/simulation/runtime/runtime_module_orchestrator.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace tarvex::v1 {

// One call of Simulator::run_transient_native_impl: the run state shared by the step loop,
// the recovery ladder and the sample output. Lives on the caller's stack for one run; the
// orchestrator points into the result, so a run is neither copied nor moved.
class TransientRun {
public:
    // With continue_histories the run starts from the companion histories the circuit holds
    // (those of the run before, which ended in x0) rather than from x0 at rest.
    TransientRun(Simulator& simulator, const Eigen::VectorXd& x0, Simulator::DataCallback data_callback,
                 Simulator::EventCallback event_callback, tarvex::SimulationControl* control,
                 bool continue_histories = false);
    TransientRun(const TransientRun&) = delete;
    TransientRun& operator=(const TransientRun&) = delete;

    SimulationResult run();

private:
    // transient_loop.cpp
    void set_up();
    bool stop_requested();
    double next_proposal();
    // One step from t: attempts until accepted or out of retries. False ends the run.
    bool take_step(double dt);
    // Clips the attempt onto a source breakpoint (fixed mode) or flags it as ending there.
    void clip_to_source_breakpoint(double& dt, StepAttemptContext& context);
    // True when the solved attempt was shortened to a threshold crossing and must be redone.
    bool split_at_threshold_crossing(double& dt, StepAttemptContext& context, const NewtonResult& r);
    // Error control of a solved variable step; false when the step is rejected (dt then
    // holds the retry size).
    bool passes_error_control(double& dt, const NewtonResult& r);
    void accept(double dt, NewtonResult& r);
    void finish();

    // step_recovery.cpp
    void start_stiffness_cooldown();
    void apply_stiffness_profile(double& dt);
    void note_accepted_iterations(int iterations);
    // A failed solve; dt becomes the size of the next attempt.
    void handle_failed_attempt(double& dt, const StepAttemptContext& context, const NewtonResult& r);
    // The plan's stage applied; returns the size of the next attempt.
    double apply_recovery_stage(const RecoveryPlan& plan, double next_dt, std::string& label,
                                FallbackReasonCode& reason);
    double apply_regularization_stage(double next_dt, std::string& label, FallbackReasonCode& reason);
    void reject_by_error_control(double& dt, double dt_next);
    void note_rejection();
    bool consume_fixed_recovery_budget(const char* label, double dt, const NewtonResult& r);
    void end_attempts();
    // Retries used up: hold, global recovery or failure. False ends the run.
    bool handle_exhausted_step(double dt_last, const NewtonResult& last);
    void hold_advance(double dt_last, const NewtonResult& last);
    void run_global_recovery(double dt_last, const NewtonResult& last);
    void fail_run(double dt_last, const NewtonResult& last);
    void use_stiff_integrator();
    void reset_bdf_order();
    void raise_transient_gmin();
    void restore_newton_options();

    // transient_samples.cpp
    void emit_transient_sample(const Eigen::VectorXd& state, double time);
    bool sample_due(bool grid_point_reached) const;
    void count_step_path();
    void trace(FallbackReasonCode reason, SolverStatus status, double dt, const std::string& action);
    void trace(FallbackReasonCode reason, SolverStatus status, double dt, const std::string& action, int retry_index);
    void make_event_adaptors();

    // Step size helpers of either mode.
    double fit_step(double dt);
    double clamp_step(double dt) const { return bounds.clamp_variable_step(dt, t); }
    bool near_stop(double time) const;
    void clear_multistage() { simulator.clear_multistage_record(); }

    Simulator& simulator;
    Circuit& circuit;
    const SimulationOptions& options;
    const Eigen::VectorXd& x0;
    Simulator::DataCallback data_callback;
    Simulator::EventCallback event_callback;
    tarvex::SimulationControl* control;
    bool continue_histories;

    SimulationResult result;
    MonotonicClock::time_point started;
    std::optional<RuntimeModuleOrchestrator> orchestrator;
    ThresholdLocator threshold_locator;
    ThresholdRecorder threshold_recorder;
    ForcedEventRecorder forced_event_recorder;

    double t = 0.0;
    Eigen::VectorXd x;
    Eigen::VectorXd x_prev;
    // Each step is solved into this one result, so that steps reuse its storage.
    NewtonResult step_result;
    double proposed_dt = 0.0;
    std::optional<double> carried_dt;
    bool variable_mode = false;
    FixedStepGrid grid;
    RunStepBounds bounds;
    int retry = 0;
    bool attempts_ended = false;
    // Circuit time and step of the last successful solve; locating a crossing re-solves
    // parts of the step and moves them.
    double solved_time = 0.0;
    double solved_timestep = 0.0;
    bool ends_at_event = false;
    bool calendar_clipped = false;
    bool split_done = false;
    bool error_flag = false;
    int post_event_steps = 0;
    int post_event_steps_at_start = 0;
    int cooldown = 0;
    bool stiff_integrator_active = false;
    int rejection_streak = 0;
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
    int held_steps = 0;  // holds of the whole run, for the closing message
};

}  // namespace tarvex::v1
