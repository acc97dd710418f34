#include "drivers/transient_options.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tarvex/simulation/stepping/switching_profile.hpp"
#include "tarvex/solvers/newton/newton_hardening.hpp"

namespace tarvex::v1 {

void harden_transient_newton_options(NewtonOptions& options, const Circuit& circuit) {
    harden_newton_options(options, 120);
    options.num_nodes = circuit.num_nodes();
    options.num_branches = circuit.num_branches();
}

namespace {

void set_step_control(SimulationOptions& options, double dt) {
    set_switching_step_control(options);
    AdvancedTimestepConfig& steps = options.timestep_config;
    // fmax: a NaN dt still gives usable bounds.
    steps.dt_min = std::fmax(0.01 * dt, 1e-10);
    steps.dt_max = std::fmax(20.0 * dt, 1e-4);
    // The simulator bounds every step of the run by the options' own floor (and gives it to
    // the controller in place of this one): without it a run whose error control never
    // settles, a duty that changes at every step say, would shrink its steps to 1e-12 s.
    options.dt_min = steps.dt_min;
    steps.dt_initial = dt;
    steps.error_tolerance = 0.005;

    RichardsonLTEConfig& lte = options.lte_config;
    lte.method = TimestepMethod::Richardson;
    lte.extrapolation_order = 2;
    lte.voltage_tolerance = 0.005;
    lte.current_tolerance = 1e-4;
    lte.use_weighted_norm = true;
    lte.history_depth = 5;
}

void set_recovery(SimulationOptions& options) {
    options.max_step_retries = std::max(options.max_step_retries, 12);
    options.fallback_policy.trace_retries = true;
    options.fallback_policy.enable_transient_gmin = true;
    harden_transient_gmin(options.fallback_policy);
    harden_stiffness_handling(options.stiffness_config);
}

}  // namespace

SimulationOptions make_robust_transient_options(const Circuit& circuit, const NewtonOptions& newton_options,
                                                const LinearSolverStackConfig& linear_solver, double t_start,
                                                double t_stop, double dt) {
    SimulationOptions options;
    options.tstart = t_start;
    options.tstop = t_stop;
    options.dt = dt;

    options.newton_options = newton_options;
    harden_transient_newton_options(options.newton_options, circuit);
    options.linear_solver = linear_solver;
    harden_linear_solver_config(options.linear_solver, true);

    options.integrator = Integrator::TRBDF2;
    // Stored directly: step_mode stays Variable and not explicit.
    options.adaptive_timestep = true;
    set_step_control(options, dt);
    set_recovery(options);
    return options;
}

TransientTuple make_transient_tuple(std::vector<double> time, std::vector<Eigen::VectorXd> states, bool success,
                                    std::string message) {
    return {std::move(time), std::move(states), success, std::move(message)};
}

}  // namespace tarvex::v1
