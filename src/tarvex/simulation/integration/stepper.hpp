#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include <Eigen/Core>

#include "tarvex/core/integrator.hpp"
#include "tarvex/simulation/integration/integration_state.hpp"
#include "tarvex/solvers/newton/newton_result.hpp"

namespace tarvex::v1 {

class Simulator;

// What the run asks of an attempt's method beyond its own (Stepper::begin_attempt).
struct MethodRequest {
    // Backward Euler, whatever the run's method: one-step companions carry no derivative over
    // from before the step (a restart that found none, a fast mode left to settle, a
    // commutation not located).
    bool backward_euler = false;
    // TR-BDF2 takes its first stage by backward Euler: right after a discontinuity a stiff
    // mode may start far from rest, which the trapezoidal stage would carry into the step.
    bool damped_first_stage = false;
};

// The method a step runs on.
struct StepMethod {
    Integrator integrator = Integrator::Trapezoidal;
    int companion_order = 2;
    // The BDF order's companions pick it (BDF order control).
    bool order_control = false;
    // 1 or 2: the order of its companions.
    int order = 2;
    // The attempt's request.
    bool backward_euler = false;
    bool damped_first_stage = false;

    // It carries a derivative over from step to step by the trapezoidal rule (on its own,
    // not as a stage of a two-stage method).
    bool trapezoidal() const { return integrator == Integrator::Trapezoidal && companion_order != 1; }
    // It takes its steps on backward Euler.
    bool first_order() const { return integrator == Integrator::BDF1; }
    // A two-stage method whose first stage can be damped.
    bool first_stage_dampable() const {
        return !order_control && integrator == Integrator::TRBDF2 && !damped_first_stage;
    }
};

// The one writer of the circuit's integration state (time, step, integrator and companion
// order, multistage block, stage vectors), through IntegrationState, and the one place a
// step's method is chosen (decide): the run's own (the configured integrator, the stiffness
// profile's while it holds, or the companions of the BDF order) unless the attempt asks for
// backward Euler or a damped first stage. Within a run it writes the method to the circuit
// and never reads it back. It takes a step with the attempt's method, two-stage or
// single-stage; takes probe steps that leave the integration state as it was; and moves the
// device histories past an accepted step with the companions that solved it. Between steps
// the multistage block is inactive.
class Stepper {
public:
    explicit Stepper(Simulator& simulator) : simulator(simulator) {}
    Stepper(const Stepper&) = delete;
    Stepper& operator=(const Stepper&) = delete;

    // A run starts at t0 from x0: its method, its first step dt0 (kept as it is for an empty
    // window, which has none), the devices' histories at rest at x0.
    void start_run(const Eigen::VectorXd& x0, double t0, double dt0, bool empty_window);
    // The run ended: the method is the circuit's again, conductances no longer follow the
    // run's temperatures.
    void end_run();
    // While held, the run's method is the given integrator (the stiffness profile's, or
    // TR-BDF2 for global recovery), not the configured one; not under BDF order control,
    // whose order the profile caps instead.
    void hold_method(Integrator integrator);
    void release_method();
    bool method_held() const { return held.has_value(); }
    // The run's own method, without an attempt's request.
    StepMethod run_method() const { return decide({}); }
    // The method of the attempt about to be solved, and back to the run's own at its end.
    void begin_attempt(const MethodRequest& request);
    void end_attempt();
    const StepMethod& attempt_method() const { return method; }

    // One step of dt to t_next from x (the state at t_next - dt) with the attempt's method
    // (outside a run, with the circuit's),
    // into `result`, whose storage is reused; x must hold exactly the circuit's unknowns
    // (std::invalid_argument otherwise) and must not be result.solution. A failed solve is a
    // result whose status is not Success. before_edge: the step ends on a source edge, and
    // the sources hold their level before it over the whole step.
    void solve(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x, bool before_edge = false);
    // The same by backward Euler, whatever the method; the attempt's method stays.
    void solve_backward_euler(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x);
    // A step only looked at (a half step judging a whole one, a probe into an edge): the
    // integration state is as it was afterwards, so the step being judged is accepted with
    // its own companions.
    void probe(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x);
    void probe_backward_euler(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x);
    // Moves the device histories past the accepted step whose solution is x, with the
    // companions of the last step solved (the BDF2 stage's after TR-BDF2, backward Euler's
    // after a one-step solve).
    void complete(const Eigen::VectorXd& x);
    // A step held without a solution: the histories take x with the companions in place.
    void complete_held(const Eigen::VectorXd& x);
    // The linear system that solved the last step (its final stage), applied in inverse to
    // rhs into out, while the linear solver still holds its factorisation; companion_step
    // receives the step its reactive devices were stamped with (C over a capacitor's
    // conductance, the same for every one). False once anything else was factorised since.
    bool solve_with_step_system(const Eigen::VectorXd& rhs, Eigen::VectorXd& out, double& companion_step);

    // The two-stage steps (solve picks them by the circuit's integrator): each integrates
    // over the step's own length however short; a step of zero or less is an invalid split.
    void solve_trbdf2(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x);
    void solve_sdirk2(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x, Integrator integrator);

    // While a run's conductances follow its temperatures: the thermal service's state stands
    // at time t, and each solve stamps the scales of the temperatures at its own time.
    void follow_temperatures_from(double t) { thermal_state_time = t; }

    // Keeps the integration state (and the record of the last step solved) from its
    // construction and puts it back at its end: the probes inside leave the step being
    // judged as it was. One at a time.
    class ProbeScope {
    public:
        explicit ProbeScope(Stepper& stepper);
        ProbeScope(const ProbeScope&) = delete;
        ProbeScope& operator=(const ProbeScope&) = delete;
        ~ProbeScope();

    private:
        Stepper& stepper;
    };

private:
    // The companions of the last step solved, which complete() moves the histories with.
    struct SolvedCompanions {
        bool valid = false;
        int companion_order = 2;
        MultistageBlock multistage;
        // The linear solver's factorisation of the step's system, and its companion step.
        std::uint64_t factorization = 0;
        double companion_step = 0.0;
    };

    // The method for a request: the one place it is chosen.
    StepMethod decide(const MethodRequest& request) const;
    // Writes the method to the state the next solve applies, and that state to the circuit.
    void write_method(const StepMethod& m);
    // The circuit as a stage needs it: at t with step h under stage_method (keeping the
    // multistage block set for it), solved from x through the nonlinear-solve service.
    void solve_stage(NewtonResult& result, Integrator stage_method, double t, double h, const Eigen::VectorXd& x);
    // Checks x and labels the step path for a two-stage step; no companions are solved yet.
    void start_two_stage_step(const Eigen::VectorXd& x, const char* label);
    // The first stage of a two-stage step, solved from x over h to t without a multistage
    // block. False, with its result swapped into result and the circuit carrying `carried`,
    // when it failed.
    bool solve_first_stage(NewtonResult& result, Integrator stage_method, double t, double h,
                           const Eigen::VectorXd& x, Integrator carried);
    // Ends a two-stage step however it is left (end_solve).
    struct StagesEnd {
        Stepper& stepper;
        ~StagesEnd() { stepper.end_solve(); }
    };
    void keep_solved(const NewtonResult& result);
    // The state between steps: no multistage block, the sources at their level at the time,
    // the method's companions.
    void end_solve();
    void follow_thermal_scale(double t);

    Simulator& simulator;
    // Within a run the stepper holds the method and the integration state; outside one a
    // step takes the circuit's.
    bool in_run = false;
    std::optional<Integrator> held;
    StepMethod method;
    // Set while solve() runs a step that ends on a source edge.
    bool before_edge_in_solve = false;
    // The state each solve applies (its vectors stay empty: the captures write the
    // circuit's own).
    IntegrationState next;
    SolvedCompanions solved;
    // What a ProbeScope puts back.
    IntegrationState before_probes;
    SolvedCompanions solved_before_probes;
    StepMethod method_before_probes;
    bool probing = false;
    NewtonResult stage_result;
    double thermal_state_time = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace tarvex::v1
