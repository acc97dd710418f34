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
    // No derivative carried over (none found, a fast mode to settle, a commutation not located).
    bool backward_euler = false;
    // A stiff mode far from rest after a discontinuity, which the trapezoidal stage would carry.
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

// The one writer of the circuit's integration state and the one place a step's method is
// chosen (decide); within a run it never reads the method back. Solves steps and probes, and
// moves the histories past an accepted step with the companions that solved it.
class Stepper {
public:
    explicit Stepper(Simulator& simulator) : simulator(simulator) {}
    Stepper(const Stepper&) = delete;
    Stepper& operator=(const Stepper&) = delete;

    // The devices' histories at rest at x0; an empty window keeps the circuit's step.
    void start_run(const Eigen::VectorXd& x0, double t0, double dt0, bool empty_window);
    // The method is the circuit's again; conductances no longer follow the run's temperatures.
    void end_run();
    // Replaces the configured integrator (under order control the profile caps the order).
    void hold_method(Integrator integrator);
    void release_method();
    bool method_held() const { return held.has_value(); }
    StepMethod run_method() const { return decide({}); }
    // The attempt's method, and back to the run's own at its end.
    void begin_attempt(const MethodRequest& request);
    void end_attempt();
    const StepMethod& attempt_method() const { return method; }

    // Outside a run, with the circuit's method. x must hold exactly the circuit's unknowns
    // (std::invalid_argument) and not be result.solution. before_edge: the sources hold their
    // level before the edge the step ends on.
    void solve(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x, bool before_edge = false);
    // By backward Euler; the attempt's method stays.
    void solve_backward_euler(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x);
    // Leaves the integration state as it was, for the step being judged.
    void probe(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x);
    void probe_backward_euler(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x);
    // With the companions that solved x (the BDF2 stage's after TR-BDF2).
    void complete(const Eigen::VectorXd& x);
    // A held step: the histories take x with the companions in place.
    void complete_held(const Eigen::VectorXd& x);
    // The last step's system, while still factorised, inverted on rhs; companion_step receives
    // the step its reactive devices were stamped with.
    bool solve_with_step_system(const Eigen::VectorXd& rhs, Eigen::VectorXd& out, double& companion_step);

    // A step of zero or less is an invalid split.
    void solve_trbdf2(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x);
    void solve_sdirk2(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x, Integrator integrator);

    // Each solve stamps the temperature scales at its own time, from t.
    void follow_temperatures_from(double t) { thermal_state_time = t; }

    // Probes inside leave the step being judged as it was. Does not nest.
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
    // On failure its result is swapped into result and the circuit carries `carried`.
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
