/*
 * Chooses the integration method for a run or an attempt, writes it with the step into the
 * circuit's solve fields, and solves one stage or the two stages of TR-BDF2 and SDIRK2. Whatever a
 * solve changes is put back afterwards: EndSolve after each solve, ProbeScope after a probe, Back
 * after a backward-Euler override. keep_solved records the companions and factorisation a
 * successful solve used. solve_with_step_system reuses that factorisation, and complete updates
 * the histories with the same companions; both must come before the next solve resets that record.
 */
#include "tarvex/simulation/integration/stepper.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "tarvex/core/companion.hpp"
#include "tarvex/simulation/integration/integrator_coefficients.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"
#include "tarvex/simulation/stepping/bdf_order_controller.hpp"

namespace tarvex::v1 {

namespace {

// Every field is cleared before the error is set, so nothing from an earlier solve survives in the
// result.
void invalid_split(NewtonResult& result, const char* message) {
    result = NewtonResult{};
    result.status = SolverStatus::NumericalError;
    result.error_message = message;
}

}  // namespace

void Stepper::start_run(const Eigen::VectorXd& x0, double t0, double dt0, bool empty_window) {
    Circuit& circuit = simulator.circuit;
    in_run = true;
    held.reset();
    solved = SolvedCompanions{};
    thermal_state_time = std::numeric_limits<double>::quiet_NaN();
    next = IntegrationState{};
    next.time = t0;
    next.dt = empty_window ? circuit.dt : dt0;
    if (order_control_in_effect(simulator.options)) {
        simulator.bdf_controller.start_run();
    }
    // The method reaches the circuit before update_history, so the initial history is formed under
    // the run's companions.
    take_method(run_method());
    circuit.update_history(x0, true);
}

void Stepper::end_run() {
    in_run = false;
    held.reset();
    method = StepMethod{};
    thermal_state_time = std::numeric_limits<double>::quiet_NaN();
}

void Stepper::hold_method(Integrator integrator) {
    held = integrator;
    take_method(run_method());
}

void Stepper::release_method() {
    held.reset();
    take_method(run_method());
}

StepMethod Stepper::decide(const MethodRequest& request) const {
    const SimulationOptions& options = simulator.options;
    StepMethod m;
    m.order_control = order_control_in_effect(options);
    m.backward_euler = request.backward_euler;
    m.damped_first_stage = request.damped_first_stage;
    // Priority: a backward-Euler request, then order control's companion for the controller's
    // current order, then a held integrator, then the options' integrator.
    const Integrator integrator = request.backward_euler ? Integrator::BDF1
                                  : m.order_control ? companion_for_bdf_order(simulator.bdf_controller.order).integrator
                                  : held            ? *held
                                                    : options.integrator;
    m.integrator = integrator;
    m.companion_order = companion_order_of(integrator);
    m.order = m.companion_order;
    return m;
}

void Stepper::take_method(const StepMethod& m) {
    method = m;
    next.use(m.integrator);
    next.apply_solve_to(simulator.circuit);
}

void Stepper::begin_attempt(const MethodRequest& request) {
    take_method(decide(request));
}

void Stepper::end_attempt() {
    // Outside a run there is no run method to return to, and solve takes its method from the
    // circuit anyway.
    if (!in_run) {
        return;
    }
    take_method(run_method());
}

void Stepper::follow_thermal_scale(double t) {
    // NaN, set at the start and end of a run, means no thermal state time is recorded, so nothing
    // is scaled.
    if (!std::isnan(thermal_state_time)) {
        simulator.services.thermal->scale_after(t - thermal_state_time);
    }
}

void Stepper::solve(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x, bool before_edge) {
    simulator.check_state(x);
    // The solves are sized from the circuit once: it must keep its size for the whole step.
    Circuit& circuit = simulator.circuit;
    const BusyScope busy = circuit.busy_scope();
    solved = SolvedCompanions{};
    StepPathRecord& path = simulator.last_step_path;
    path.model_cache_hit = false;
    path.segment_attempted = false;
    path.factor_cache_hit = false;
    path.factor_cache_miss = false;
    before_edge_in_solve = before_edge;
    // Runs on every return, both two-stage branches included; declared after busy, it is destroyed
    // first, so end_solve runs while the busy scope still holds.
    struct EndSolve {
        Stepper& stepper;
        ~EndSolve() {
            stepper.before_edge_in_solve = false;
            stepper.end_solve();
        }
    } const end{*this};

    if (!in_run) {
        // Outside a run: the circuit's method, or under order control the order's companions.
        next.read_solve_from(circuit);
        method = decide({});
        if (!method.order_control) {
            // Without order control the circuit's own integrator and companion order replace
            // decide's pick from the options.
            method.integrator = circuit.integrator;
            method.companion_order = circuit.companion_order;
        }
    }
    if (method.integrator == Integrator::TRBDF2) {
        solve_trbdf2(result, t_next, dt, x);
        return;
    }
    // Rosenbrock-W shares SDIRK2's two-stage path; the integrator passed on sets the second
    // stage's companions.
    if (method.integrator == Integrator::RosenbrockW || method.integrator == Integrator::SDIRK2) {
        solve_sdirk2(result, t_next, dt, x, method.integrator);
        return;
    }
    next.time = t_next;
    next.dt = dt;
    next.integrator = method.integrator;
    next.companion_order = method.companion_order;
    next.sources_before_edge = before_edge_in_solve;
    next.apply_solve_to(circuit);
    follow_thermal_scale(t_next);
    simulator.solve_single_stage_into(result, t_next, dt, x);
    keep_solved(result);
}

void Stepper::solve_backward_euler(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x) {
    // Out of a run solve chooses its method itself, which would discard one set here.
    if (method.backward_euler || !in_run) {
        solve(result, t_next, dt, x);
        return;
    }
    const StepMethod attempt = method;
    method = decide({true, false});
    // Restores the attempt's method and rewrites the circuit on every way out; declared after
    // attempt, so the reference it holds is still alive when it runs.
    struct Back {
        Stepper& stepper;
        const StepMethod& attempt;
        ~Back() { stepper.take_method(attempt); }
    } const back{*this, attempt};
    solve(result, t_next, dt, x);
}

void Stepper::probe(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x) {
    const ProbeScope scope(*this);
    solve(result, t_next, dt, x);
}

void Stepper::probe_backward_euler(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x) {
    const ProbeScope scope(*this);
    solve_backward_euler(result, t_next, dt, x);
}

Stepper::ProbeScope::ProbeScope(Stepper& stepper) : stepper(stepper) {
    // There is one saved snapshot per stepper, so a nested probe would overwrite the outer one's
    // restore point.
    if (stepper.probing) {
        throw std::logic_error("probe steps do not nest");
    }
    stepper.probing = true;
    stepper.before_probes.copy_solve_fields(stepper.next);
    // The stage vectors are saved too, because a probe's first-stage capture overwrites them in
    // the circuit.
    stepper.before_probes.read_stages_from(stepper.simulator.circuit);
    stepper.solved_before_probes = stepper.solved;
    stepper.method_before_probes = stepper.method;
}

Stepper::ProbeScope::~ProbeScope() {
    stepper.before_probes.apply_to(stepper.simulator.circuit);
    stepper.next.copy_solve_fields(stepper.before_probes);
    // solved is restored too, so a probe's factorisation never stands in for the solve it
    // interrupted.
    stepper.solved = stepper.solved_before_probes;
    stepper.method = stepper.method_before_probes;
    stepper.probing = false;
}

void Stepper::solve_stage(NewtonResult& result, Integrator stage_method, double t, double h,
                          const Eigen::VectorXd& x) {
    next.time = t;
    next.dt = h;
    next.use(stage_method);
    next.sources_before_edge = before_edge_in_solve;
    next.apply_solve_to(simulator.circuit);
    follow_thermal_scale(t);
    // The stage does not record itself in solved; its caller does so after the last stage.
    simulator.services.equation_assembler->set_regularization(simulator.transient_gmin);
    simulator.services.nonlinear_solve->solve_into(result, x, t, h);
}

void Stepper::start_two_stage_step(const Eigen::VectorXd& x, const char* label) {
    simulator.check_state(x);
    StepPathRecord& path = simulator.last_step_path;
    path.kind = 1;
    path.label = label;
    path.not_admissible = false;
    solved = SolvedCompanions{};
}

bool Stepper::solve_first_stage(NewtonResult& result, Integrator stage_method, double t, double h,
                                const Eigen::VectorXd& x, Integrator carried) {
    Circuit& circuit = simulator.circuit;
    next.multistage = MultistageBlock{};
    solve_stage(stage_result, stage_method, t, h, x);
    if (stage_result.success()) {
        return true;
    }
    // On failure the carried integrator goes back into next and the circuit, and the stage's
    // result is swapped out rather than copied.
    next.use(carried);
    next.apply_solve_to(circuit);
    std::swap(result, stage_result);
    return false;
}

void Stepper::solve_trbdf2(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x) {
    start_two_stage_step(x, "trbdf2_multistage");
    Circuit& circuit = simulator.circuit;
    const BusyScope busy = circuit.busy_scope();

    // With gamma = 2 - sqrt 2, dt = 1e-6 splits into h1 about 0.586e-6 and h2 about 0.414e-6; a
    // non-positive dt fails here.
    const double h1 = trbdf2_gamma * dt;
    const double h2 = dt - h1;
    if (h1 <= 0.0 || h2 <= 0.0) {
        invalid_split(result, "TR-BDF2 invalid timestep split");
        return;
    }
    // The second stage reads the multistage block: every way out clears it.
    const StagesEnd end{*this};
    const Integrator first_stage = in_run && method.damped_first_stage ? Integrator::BDF1 : Integrator::Trapezoidal;
    // The first stage runs from x to t_next - h2, h1 into the step.
    if (!solve_first_stage(result, first_stage, t_next - h2, h1, x, Integrator::TRBDF2)) {
        return;
    }
    circuit.capture_trbdf2_stage1(stage_result.solution);
    next.multistage = MultistageBlock::trbdf2(h1, h2);
    solve_stage(result, Integrator::TRBDF2, t_next, dt, stage_result.solution);
    keep_solved(result);
}

void Stepper::solve_sdirk2(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x,
                           Integrator integrator) {
    start_two_stage_step(x, "sdirk2_multistage");
    Circuit& circuit = simulator.circuit;
    const BusyScope busy = circuit.busy_scope();

    const double h1 = sdirk2_gamma * dt;
    if (h1 <= 0.0) {
        invalid_split(result, "SDIRK2 invalid timestep split");
        return;
    }
    const StagesEnd end{*this};
    // The stage ends at t_next - a21 dt, and a21 = 1 - gamma puts that gamma dt into the step:
    // with dt = 1e-6, h1 is about 0.293e-6.
    if (!solve_first_stage(result, Integrator::BDF1, t_next - sdirk2_a21 * dt, h1, x, integrator)) {
        return;
    }
    circuit.capture_sdirk_stage1(stage_result.solution, dt, sdirk2_gamma);
    next.multistage = MultistageBlock::sdirk2(integrator, dt);
    solve_stage(result, integrator, t_next, dt, stage_result.solution);
    keep_solved(result);
}

void Stepper::keep_solved(const NewtonResult& result) {
    if (result.success()) {
        const Circuit& circuit = simulator.circuit;
        solved.valid = true;
        solved.companion_order = circuit.companion_order;
        solved.multistage = next.multistage;
        solved.factorization = simulator.services.linear_solve->linear_solver().factorization_generation();
        // A unit capacitance's companion conductance g gives h_c = 1 / g, so C / h_c equals the
        // companion's conductance for capacitance C; zero when g is not positive, which
        // solve_with_step_system rejects.
        const double unit_conductance = capacitor_companion(transient_stamp_context(circuit), 0, 1.0, 0.0, 0.0, 0.0).g;
        solved.companion_step = unit_conductance > 0.0 ? 1.0 / unit_conductance : 0.0;
    }
}

bool Stepper::solve_with_step_system(const Eigen::VectorXd& rhs, Eigen::VectorXd& out, double& companion_step) {
    RuntimeLinearSolver& solver = simulator.services.linear_solve->linear_solver();
    // A generation other than the one keep_solved recorded means the factorisation at hand is no
    // longer the step's system.
    if (!solved.valid || !(solved.companion_step > 0.0) || solver.factorization_generation() != solved.factorization) {
        return false;
    }
    companion_step = solved.companion_step;
    return solver.solve(rhs, out).ok();
}

void Stepper::end_solve() {
    next.sources_before_edge = false;
    next.multistage = MultistageBlock{};
    if (in_run) {
        // Within a run the attempt's method replaces whatever stage method the solve left in next.
        next.use(method.integrator);
    }
    next.apply_solve_to(simulator.circuit);
}

void Stepper::complete(const Eigen::VectorXd& x) {
    Circuit& circuit = simulator.circuit;
    if (!in_run) {
        next.read_solve_from(circuit);
    }
    // The histories take the companion order and multistage block the step was solved with, which
    // end_solve has since reset in next; afterwards next's own order returns with no block.
    const int own_order = next.companion_order;
    next.companion_order = solved.companion_order;
    next.multistage = solved.multistage;
    next.apply_solve_to(circuit);
    circuit.update_history(x, false);
    next.companion_order = own_order;
    next.multistage = MultistageBlock{};
    next.apply_solve_to(circuit);
    solved = SolvedCompanions{};
}

void Stepper::complete_held(const Eigen::VectorXd& x) { simulator.circuit.update_history(x, false); }

}  // namespace tarvex::v1
