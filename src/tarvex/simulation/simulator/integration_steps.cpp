/*
 * Runs the Simulator's solve for one time step. solve_step_into chooses a two-stage scheme
 * (TR-BDF2, or SDIRK2 for RosenbrockW and SDIRK2) unless order control is active; otherwise it
 * runs one Newton solve. A single stage either goes straight to the Newton solver on the assembled
 * circuit or goes through a segment model that can decline and hand back to the direct solve.
 * Two-stage steps solve a first stage, write it and the second-stage coefficients onto the
 * circuit, and solve the second stage from it. On success the companion order and multistage
 * record are saved so advance_history can replay them when the step is accepted.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "tarvex/simulation/simulator/integrator_amplification.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"
#include "tarvex/simulation/simulator/step_companions.hpp"

namespace tarvex::v1 {

namespace {

// Returns a NumericalError result carrying the message, for a step split the scheme cannot use.
NewtonResult invalid_split(const char* message) {
    NewtonResult result;
    result.status = SolverStatus::NumericalError;
    result.error_message = message;
    return result;
}

// Applying a default-constructed record overwrites whatever multistage fields the circuit held.
void clear_multistage(Circuit& circuit) { MultistageRecord{}.apply_to(circuit); }

// The second stage reads the multistage record; every way out of a multistage step clears
// it, an exception included.
class MultistageScope {
public:
    // Clearing on entry as well keeps a record left by an earlier step out of the first stage.
    explicit MultistageScope(Circuit& circuit) : circuit(circuit) { clear_multistage(circuit); }
    MultistageScope(const MultistageScope&) = delete;
    MultistageScope& operator=(const MultistageScope&) = delete;
    ~MultistageScope() { clear_multistage(circuit); }

private:
    Circuit& circuit;
};

}  // namespace

// The companion order is derived from the integrator, so the two always change together.
void Simulator::use_integrator(Integrator integrator) {
    circuit.integrator = integrator;
    circuit.companion_order = companion_order_of(integrator);
}

void Simulator::clear_multistage_record() { clear_multistage(circuit); }

void Simulator::follow_thermal_scale(double t) {
    // A NaN time means there is no thermal state to scale from. Otherwise the thermal service is
    // scaled by the time elapsed since that state.
    if (!std::isnan(thermal_state_time)) {
        services.thermal->scale_after(t - thermal_state_time);
    }
}

NewtonResult Simulator::solve_step(double t_next, double dt, const Eigen::VectorXd& x) {
    NewtonResult result;
    solve_step_into(result, t_next, dt, x);
    return result;
}

void Simulator::solve_step_into(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x) {
    check_state(x);
    // The solves are sized from the circuit once; it must keep that size for the whole step.
    const BusyScope busy = circuit.busy_scope();
    // Reset at the start so a step that fails or returns early leaves no companions or cache flags
    // from the previous step.
    solved_companions = StepCompanions{};
    last_step_path.model_cache_hit = false;
    last_step_path.segment_attempted = false;
    last_step_path.factor_cache_hit = false;
    last_step_path.factor_cache_miss = false;

    // With order control active, the two-stage schemes are bypassed: the BDF controller configures
    // the circuit and one stage is solved.
    const bool order_control = order_control_in_effect(options);
    if (!order_control) {
        if (circuit.integrator == Integrator::TRBDF2) {
            solve_trbdf2_step_into(result, t_next, dt, x);
            return;
        }
        if (circuit.integrator == Integrator::RosenbrockW || circuit.integrator == Integrator::SDIRK2) {
            solve_sdirk2_step_into(result, t_next, dt, x, circuit.integrator);
            return;
        }
    }

    circuit.set_current_time(t_next);
    circuit.set_timestep(dt);
    follow_thermal_scale(t_next);
    if (order_control) {
        bdf_controller.apply_to(circuit);
    }
    solve_single_stage_into(result, t_next, dt, x);
    // Runs only after the single-stage path, with the order and record that this solve used.
    keep_solved_companions(result);
}

void Simulator::solve_probe_step_into(NewtonResult& result, double t_next, double dt,
                                      const Eigen::VectorXd& x) {
    // The circuit's state and the companions are saved before the trial solve. restore is built
    // from that copy for the whole scope of the solve.
    probe_saved_state.save(circuit, solved_companions);
    const ProbeRestore restore(probe_saved_state, circuit, solved_companions);
    solve_step_into(result, t_next, dt, x);
}

void Simulator::solve_single_stage_into(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x) {
    services.equation_assembler->set_regularization(transient_gmin);

    StepAttemptContext context;
    // The context starts at the beginning of the step (t_next - dt), with no attempts used yet.
    context.variable_step = variable_stepping_in_effect(options) ? 1 : 0;
    context.time = t_next - dt;
    context.target_time = t_next;
    context.dt = dt;
    context.dt_min = options.dt_min;
    context.attempt = 0;
    context.max_attempts = attempt_limit(options.max_step_retries);
    context.ends_at_event = false;
    last_step_path.invalidation_reason.clear();

    if (options.formulation_mode == FormulationMode::Direct) {
        last_step_path.kind = 1;
        last_step_path.label = "direct_dae_formulation";
        last_step_path.not_admissible = false;
        solve_direct_into(result, x);
        // The projected path runs with fallback set only after a failed direct solve, and only
        // when the options allow it.
        if (!result.success() && options.direct_formulation_fallback) {
            solve_step_projected_into(result, x, context, true);
        }
        return;
    }
    solve_step_projected_into(result, x, context, false);
}

NewtonResult Simulator::solve_trbdf2_step(double t_next, double dt, const Eigen::VectorXd& x) {
    NewtonResult result;
    solve_trbdf2_step_into(result, t_next, dt, x);
    return result;
}

void Simulator::solve_trbdf2_step_into(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x) {
    check_state(x);
    const BusyScope busy = circuit.busy_scope();
    last_step_path.kind = 1;
    last_step_path.label = "trbdf2_multistage";
    last_step_path.not_admissible = false;
    solved_companions = StepCompanions{};

    // h1 + h2 = dt. A gamma outside (0, 1), or a non-positive dt, makes one part non-positive and
    // the step is refused.
    const double h1 = trbdf2_gamma * dt;
    const double h2 = dt - h1;
    if (h1 <= 0.0 || h2 <= 0.0) {
        result = invalid_split("TR-BDF2 invalid timestep split");
        return;
    }

    MultistageScope scope(circuit);
    // Right after a discontinuity a stiff mode starts far from rest; the trapezoidal stage
    // would carry it undamped into the step's end, and a backward-Euler stage damps it.
    const Integrator first_stage = damped_first_stage ? Integrator::BDF1 : Integrator::Trapezoidal;
    // The first stage ends at t_next - h2, that is h1 after the step's start, and starts from x.
    solve_stage_into(stage_result, first_stage, t_next - h2, h1, x);
    if (!stage_result.success()) {
        // The stage switched the circuit to its own integrator, so TRBDF2 is put back before the
        // failure is handed out. The swap moves the result without a copy.
        use_integrator(Integrator::TRBDF2);
        std::swap(result, stage_result);
        return;
    }

    // Stage 1's solution and the split are recorded for the BDF2 stage, which then covers the
    // whole dt from stage 1's solution.
    circuit.capture_trbdf2_stage1(stage_result.solution);
    circuit.multistage_active = true;
    circuit.multistage_kind = 1;
    circuit.multistage_integrator = Integrator::TRBDF2;
    circuit.multistage_stage = 2;
    circuit.bdf2_h1 = h1;
    circuit.bdf2_h2 = h2;
    solve_stage_into(result, Integrator::TRBDF2, t_next, dt, stage_result.solution);
    keep_solved_companions(result);
}

NewtonResult Simulator::solve_sdirk2_step(double t_next, double dt, const Eigen::VectorXd& x,
                                          Integrator integrator) {
    NewtonResult result;
    solve_sdirk2_step_into(result, t_next, dt, x, integrator);
    return result;
}

void Simulator::solve_sdirk2_step_into(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x,
                                       Integrator integrator) {
    check_state(x);
    const BusyScope busy = circuit.busy_scope();
    last_step_path.kind = 1;
    last_step_path.label = "sdirk2_multistage";
    last_step_path.not_admissible = false;
    solved_companions = StepCompanions{};

    // Only h1 needs checking here; the second stage spans the full dt.
    const double h1 = sdirk2_gamma * dt;
    if (h1 <= 0.0) {
        result = invalid_split("SDIRK2 invalid timestep split");
        return;
    }

    MultistageScope scope(circuit);
    // The first stage is a backward-Euler solve of length h1, ending at t_next - a21 * dt.
    solve_stage_into(stage_result, Integrator::BDF1, t_next - sdirk2_a21 * dt, h1, x);
    if (!stage_result.success()) {
        // Restores the caller's integrator, replacing the BDF1 the first stage set.
        use_integrator(integrator);
        std::swap(result, stage_result);
        return;
    }

    // Stage 1's solution and the scheme's coefficients go on the circuit for the second stage to
    // read. The second stage uses the requested integrator itself.
    circuit.capture_sdirk_stage1(stage_result.solution, dt, sdirk2_gamma);
    circuit.multistage_active = true;
    circuit.multistage_kind = 2;
    circuit.multistage_integrator = integrator;
    circuit.multistage_stage = 2;
    circuit.sdirk_h = dt;
    circuit.sdirk_c1 = sdirk2_gamma;
    circuit.sdirk_a21 = sdirk2_a21;
    circuit.sdirk_gamma = sdirk2_gamma;
    solve_stage_into(result, integrator, t_next, dt, stage_result.solution);
    keep_solved_companions(result);
}

void Simulator::keep_solved_companions(const NewtonResult& result) {
    if (result.success()) {
        // Taken only on success, while the multistage record is still on the circuit and before
        // the scope clears it.
        solved_companions = {circuit.companion_order, MultistageRecord::of(circuit)};
    }
}

void Simulator::advance_history(const Eigen::VectorXd& x) {
    // The derivative kept for the next step is the one the accepted step's method implies
    // (the BDF2 stage's after TR-BDF2, backward Euler's after a restart), not the
    // trapezoidal rule's over the whole step.
    const CompanionOrderScope order(circuit, solved_companions.companion_order);
    // Puts the saved stage record back so update_history sees the state the step was solved with.
    // It is cleared right after, and the saved companions are reset for the next step.
    solved_companions.multistage.apply_to(circuit);
    circuit.update_history(x, false);
    clear_multistage(circuit);
    solved_companions = StepCompanions{};
}

void Simulator::solve_stage_into(NewtonResult& result, Integrator integrator, double t, double h,
                                 const Eigen::VectorXd& x) {
    // Every stage sets the integrator, time, step, thermal scale and regularisation in this order
    // before the nonlinear solve runs.
    use_integrator(integrator);
    circuit.set_current_time(t);
    circuit.set_timestep(h);
    follow_thermal_scale(t);
    services.equation_assembler->set_regularization(transient_gmin);
    services.nonlinear_solve->solve_into(result, x, t, h);
}

void Simulator::solve_step_projected_into(NewtonResult& result, const Eigen::VectorXd& x,
                                          const StepAttemptContext& context, bool fallback) {
    // Once disabled, every later step goes straight to the direct solve without building a model.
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
    // Only this reason disables the segment path for good; a model that is inadmissible for any
    // other reason is tried again on the next step.
    if (!model.admissible && model.reason == "segment_not_admissible_nonlinear_device") {
        segment_disabled = true;
    }

    SegmentStepResult& step = segment_step;
    services.segment_stepper->step_into(step, model, x, context);
    last_step_path.factor_cache_hit = step.factor_cache_hit;
    last_step_path.factor_cache_miss = step.factor_cache_miss;
    last_step_path.invalidation_reason = step.invalidation_reason;

    if (step.declined) {
        last_step_path.kind = 1;
        if (step.reason.empty()) {
            last_step_path.label = "segment_not_admissible";
        } else {
            last_step_path.label = step.reason;
        }
        // The flag is set when the label contains the not-admissible marker, including a reason
        // the stepper supplied.
        last_step_path.not_admissible = last_step_path.label.find("segment_not_admissible") != std::string::npos;
        solve_direct_into(result, x);
        return;
    }
    last_step_path.kind = 0;
    // A successful projected step is labelled as the fallback only when it stood in for a failed
    // direct solve.
    if (fallback) {
        last_step_path.label = "direct_failure_projected_fallback";
    } else {
        last_step_path.label = step.reason;
    }
    last_step_path.not_admissible = false;
    // The stepper resets its result before every step, so the caller's old one can take
    // its place rather than be written over field by field.
    swap_results(result, step.result);
}

void Simulator::solve_direct_into(NewtonResult& result, const Eigen::VectorXd& x) {
    // Only the iterate changes while the step's Newton solve runs, so the Jacobian entries of
    // the devices that are linear there are emitted once for all of its iterations.
    circuit.hold_linear_stamps();
    // The destructor releases the held stamps on every exit from the Newton solve, including an
    // exception.
    struct Release {
        Circuit& circuit;
        ~Release() { circuit.release_linear_stamps(); }
    } const release{circuit};
    newton_solver.solve_into(
        result, x,
        [this](const Eigen::VectorXd& state, Eigen::VectorXd& f, SparseMatrix& J) {
            step_system_callback(state, f, J);
        },
        [this](const Eigen::VectorXd& state, Eigen::VectorXd& f) { step_residual_callback(state, f); });
}

void Simulator::step_system_callback(const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
    // Each assembly is timed and counted, the Jacobian with residual calls and the residual alone
    // separately.
    const TelemetryClock::Mark start = direct_assembly_clock.start();
    shunted_assembly.assemble_system(circuit, x, transient_gmin, J, f);
    direct_assembly_telemetry.system_calls += 1;
    direct_assembly_telemetry.system_seconds += direct_assembly_clock.seconds_since(start);
}

void Simulator::step_residual_callback(const Eigen::VectorXd& x, Eigen::VectorXd& f) {
    const TelemetryClock::Mark start = direct_assembly_clock.start();
    NodeShuntAssembly::assemble_residual(circuit, x, transient_gmin, f);
    direct_assembly_telemetry.residual_calls += 1;
    direct_assembly_telemetry.residual_seconds += direct_assembly_clock.seconds_since(start);
}

}  // namespace tarvex::v1
