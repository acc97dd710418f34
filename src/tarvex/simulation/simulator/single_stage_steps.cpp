/*
 * Runs one transient step attempt, either as a direct Newton solve of the whole circuit or through
 * the segment model and stepper, and records which path was taken, and why, in last_step_path. The
 * first four entry points hand the work straight to the stepper. solve_single_stage_into builds
 * the attempt context and picks a path. solve_step_projected_into falls back to solve_direct_into
 * whenever the segment stepper declines. Across calls the code keeps segment_disabled, which is
 * latched once and never cleared here, and the reused segment_step buffer.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "tarvex/simulation/simulator/simulator.hpp"

namespace tarvex::v1 {

// Returns a new result; solve_step_into fills one the caller already owns.
NewtonResult Simulator::solve_step(double t_next, double dt, const Eigen::VectorXd& x) {
    NewtonResult result;
    stepper.solve(result, t_next, dt, x);
    return result;
}

void Simulator::solve_step_into(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x) {
    stepper.solve(result, t_next, dt, x);
}

NewtonResult Simulator::solve_trbdf2_step(double t_next, double dt, const Eigen::VectorXd& x) {
    NewtonResult result;
    stepper.solve_trbdf2(result, t_next, dt, x);
    return result;
}

NewtonResult Simulator::solve_sdirk2_step(double t_next, double dt, const Eigen::VectorXd& x,
                                          Integrator integrator) {
    NewtonResult result;
    stepper.solve_sdirk2(result, t_next, dt, x, integrator);
    return result;
}

void Simulator::solve_single_stage_into(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x) {
    // The assembler's regularization is set to transient_gmin before either path runs.
    services.equation_assembler->set_regularization(transient_gmin);

    StepAttemptContext context;
    context.variable_step = variable_stepping_in_effect(options) ? 1 : 0;
    // The context's time is the step start: t_next = 2e-6 and dt = 1e-7 give 1.9e-6.
    context.time = t_next - dt;
    context.target_time = t_next;
    context.dt = dt;
    context.dt_min = options.dt_min;
    context.attempt = 0;
    context.max_attempts = attempt_limit(options.max_step_retries);
    context.ends_at_event = false;
    // Cleared so a direct step does not report the invalidation reason of an earlier projected
    // step.
    last_step_path.invalidation_reason.clear();

    // On the direct path kind 1 marks a direct solve. If Newton fails and the fallback option is
    // set, the same result and context go to the projected path with fallback = true.
    if (options.formulation_mode == FormulationMode::Direct) {
        last_step_path.kind = 1;
        last_step_path.label = "direct_dae_formulation";
        last_step_path.not_admissible = false;
        solve_direct_into(result, x);
        if (!result.success() && options.direct_formulation_fallback) {
            solve_step_projected_into(result, x, context, true);
        }
        return;
    }
    solve_step_projected_into(result, x, context, false);
}

void Simulator::solve_step_projected_into(NewtonResult& result, const Eigen::VectorXd& x,
                                          const StepAttemptContext& context, bool fallback) {
    // Once latched, every later call goes straight to the direct solve without building a model.
    if (segment_disabled) {
        last_step_path.kind = 1;
        last_step_path.label = "segment_disabled_cached_non_admissible";
        last_step_path.not_admissible = false;
        solve_direct_into(result, x);
        return;
    }

    last_step_path.segment_attempted = true;
    const SegmentModel model = services.segment_model->build_model(x, context);
    last_step_path.model_cache_hit = model.cache_hit;
    // Only this exact reason latches the flag; other inadmissible reasons leave later calls free
    // to try the segment path. The current call still goes on to the stepper.
    if (!model.admissible && model.reason == "segment_not_admissible_nonlinear_device") {
        segment_disabled = true;
    }

    // A member buffer reused on every call, whose result is swapped out below.
    SegmentStepResult& step = segment_step;
    services.segment_stepper->step_into(step, model, x, context);
    last_step_path.factor_cache_hit = step.factor_cache_hit;
    last_step_path.factor_cache_miss = step.factor_cache_miss;
    last_step_path.invalidation_reason = step.invalidation_reason;

    // When the stepper declines, the direct solve takes over. not_admissible is set when the
    // reason contains "segment_not_admissible".
    if (step.declined) {
        last_step_path.kind = 1;
        last_step_path.label = step.reason.empty() ? "segment_not_admissible" : step.reason;
        last_step_path.not_admissible = last_step_path.label.find("segment_not_admissible") != std::string::npos;
        solve_direct_into(result, x);
        return;
    }
    // Kind 0 marks a step taken by the segment stepper.
    last_step_path.kind = 0;
    last_step_path.label = fallback ? "direct_failure_projected_fallback" : step.reason;
    last_step_path.not_admissible = false;
    // The stepper resets its result before every step: the caller's old one can take its place.
    swap_results(result, step.result);
}

void Simulator::solve_direct_into(NewtonResult& result, const Eigen::VectorXd& x) {
    // Only the iterate changes during the solve: linear devices' entries are emitted once.
    circuit.hold_linear_stamps();
    // The guard's destructor releases the held stamps on every exit from this function, including
    // an exception thrown by solve_into.
    struct Release {
        Circuit& circuit;
        ~Release() { circuit.release_linear_stamps(); }
    } const release{circuit};
    // Newton gets two callbacks: one that assembles both residual and Jacobian, and one that
    // assembles the residual only.
    newton_solver.solve_into(
        result, x,
        [this](const Eigen::VectorXd& state, Eigen::VectorXd& f, SparseMatrix& J) {
            step_system_callback(state, f, J);
        },
        [this](const Eigen::VectorXd& state, Eigen::VectorXd& f) { step_residual_callback(state, f); });
}

// Each call adds its count and elapsed seconds to the direct-path telemetry.
void Simulator::step_system_callback(const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
    const TelemetryClock::Mark start = direct_assembly_clock.start();
    shunted_assembly.assemble_system(circuit, x, transient_gmin, J, f);
    direct_assembly_telemetry.system_calls += 1;
    direct_assembly_telemetry.system_seconds += direct_assembly_clock.seconds_since(start);
}

// The residual-only counterpart, timed into its own counters.
void Simulator::step_residual_callback(const Eigen::VectorXd& x, Eigen::VectorXd& f) {
    const TelemetryClock::Mark start = direct_assembly_clock.start();
    NodeShuntAssembly::assemble_residual(circuit, x, transient_gmin, f);
    direct_assembly_telemetry.residual_calls += 1;
    direct_assembly_telemetry.residual_seconds += direct_assembly_clock.seconds_since(start);
}

}  // namespace tarvex::v1
