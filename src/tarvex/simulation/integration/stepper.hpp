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
    // One-step companions carry no derivative over (a restart that found none, a fast mode
    // left to settle, a commutation not located).
    bool backward_euler = false;
    // Right after a discontinuity a stiff mode may start far from rest, which TR-BDF2's
    // trapezoidal stage would carry into the step.
    bool damped_first_stage = false;
};

struct StepMethod {
    Integrator integrator = Integrator::Trapezoidal;
    int companion_order = 2;
    // The BDF order's companions pick it.
    bool order_control = false;
    int order = 2;  // of its companions, 1 or 2
    // The attempt's request.
    bool backward_euler = false;
    bool damped_first_stage = false;

    // Carries a derivative from step to step by the trapezoidal rule (not as a stage).
    bool trapezoidal() const { return integrator == Integrator::Trapezoidal && companion_order != 1; }
    bool first_order() const { return integrator == Integrator::BDF1; }
    bool first_stage_dampable() const {
        return !order_control && integrator == Integrator::TRBDF2 && !damped_first_stage;
    }
};

// The one writer of the circuit's integration state (IntegrationState) and the one place a
// step's method is chosen (decide): the configured integrator, the held one, or the BDF
// order's companions, unless the attempt asks otherwise. Within a run it writes the method to
// the circuit and never reads it back. It solves steps and probes (which leave the state as it
// was) and moves the device histories past an accepted step with the companions that solved
// it. Between steps the multistage block is inactive.
class Stepper {
public:
    explicit Stepper(Simulator& simulator) : simulator(simulator) {}
    Stepper(const Stepper&) = delete;
    Stepper& operator=(const Stepper&) = delete;

    // The devices' histories at rest at x0; an empty window keeps the circuit's step.
    void start_run(const Eigen::VectorXd& x0, double t0, double dt0, bool empty_window);
    // The method is the circuit's again; conductances no longer follow the run's temperatures.
    void end_run();
    // The stiffness profile's or global recovery's integrator replaces the configured one
    // (under order control the profile caps the order instead).
    void hold_method(Integrator integrator);
    void release_method();
    bool method_held() const { return held.has_value(); }
    StepMethod run_method() const { return decide({}); }
    // The attempt's method, and back to the run's own at its end.
    void begin_attempt(const MethodRequest& request);
    void end_attempt();
    const StepMethod& attempt_method() const { return method; }

    // One step of dt to t_next from x with the attempt's method (outside a run, the
    // circuit's), reusing result's storage. x must hold exactly the circuit's unknowns
    // (std::invalid_argument otherwise) and not be result.solution. before_edge: the step
    // ends on a source edge, and the sources hold their level before it throughout.
    void solve(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x, bool before_edge = false);
    // By backward Euler; the attempt's method stays.
    void solve_backward_euler(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x);
    // A step only looked at: the integration state is as before, so the step being judged is
    // accepted with its own companions.
    void probe(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x);
    void probe_backward_euler(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x);
    // Moves the device histories past the accepted solution x with the companions that solved
    // it (the BDF2 stage's after TR-BDF2, backward Euler's after a one-step solve).
    void complete(const Eigen::VectorXd& x);
    // A held step: the histories take x with the companions in place.
    void complete_held(const Eigen::VectorXd& x);
    // Applies the inverse of the last step's final system to rhs while the solver still holds
    // its factorisation; companion_step receives the step its reactive devices were stamped
    // with. False once anything else was factorised.
    bool solve_with_step_system(const Eigen::VectorXd& rhs, Eigen::VectorXd& out, double& companion_step);

    // Each integrates over the step's own length however short; a step of zero or less is an
    // invalid split.
    void solve_trbdf2(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x);
    void solve_sdirk2(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x, Integrator integrator);

    // The thermal service's state stands at t; each solve stamps the temperature scales at
    // its own time.
    void follow_temperatures_from(double t) { thermal_state_time = t; }

    // Puts the integration state and the last step's record back at its end, so the probes
    // inside leave the step being judged as it was. Does not nest.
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
        std::uint64_t factorization = 0;
        double companion_step = 0.0;
    };

    StepMethod decide(const MethodRequest& request) const;
    // Also into the state the next solve applies, and that state onto the circuit.
    void take_method(const StepMethod& m);
    // Solves from x at t with step h under stage_method, keeping the multistage block set.
    void solve_stage(NewtonResult& result, Integrator stage_method, double t, double h, const Eigen::VectorXd& x);
    void start_two_stage_step(const Eigen::VectorXd& x, const char* label);
    // Without a multistage block. On failure its result is swapped into result and the
    // circuit carries `carried`.
    bool solve_first_stage(NewtonResult& result, Integrator stage_method, double t, double h,
                           const Eigen::VectorXd& x, Integrator carried);
    // Ends a two-stage step however it is left.
    struct StagesEnd {
        Stepper& stepper;
        ~StagesEnd() { stepper.end_solve(); }
    };
    void keep_solved(const NewtonResult& result);
    // Between steps: no multistage block, sources at their level, the method's companions.
    void end_solve();
    void follow_thermal_scale(double t);

    Simulator& simulator;
    // Outside a run a step takes the circuit's method and state.
    bool in_run = false;
    std::optional<Integrator> held;
    StepMethod method;
    bool before_edge_in_solve = false;
    // The state each solve applies (its vectors stay empty: the captures write the circuit's).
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
