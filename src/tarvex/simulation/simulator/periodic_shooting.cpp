#include <cmath>
#include <utility>

#include "tarvex/simulation/simulator/simulator.hpp"
#include "tarvex/simulation/simulator/steady_state_inputs.hpp"

namespace tarvex::v1 {

PeriodicSteadyStateResult Simulator::run_periodic_shooting(const PeriodicSteadyStateOptions& periodic) {
    const AnalysisHold hold(*this);
    return detail::from_dc_operating_point<PeriodicSteadyStateResult>(
        solve_dc_point(), [&](const Eigen::VectorXd& x0) { return shooting_from_state(x0, periodic, hold.claim()); });
}

PeriodicSteadyStateResult Simulator::run_periodic_shooting(const Eigen::VectorXd& x0,
                                                           const PeriodicSteadyStateOptions& periodic) {
    const AnalysisHold hold(*this);
    return shooting_from_state(x0, periodic, hold.claim());
}

PeriodicSteadyStateResult Simulator::shooting_from_state(const Eigen::VectorXd& x0,
                                                         const PeriodicSteadyStateOptions& periodic,
                                                         const AnalysisClaim& claim) {
    PeriodicSteadyStateResult result;
    if (detail::refuse_inputs(result, periodic.period, x0, circuit.system_size(),
                              SimulationDiagnosticCode::PeriodicInvalidPeriod,
                              "Periodic shooting requires a positive finite period",
                              SimulationDiagnosticCode::PeriodicInvalidInitialState)) {
        return result;
    }
    const double period = periodic.period;

    // Every cycle runs the same window from 0, so that the sources see the same period.
    SimulationOptions cycle_options = options;
    cycle_options.tstart = 0.0;
    cycle_options.tstop = period;
    cycle_options.enable_events = false;
    if (cycle_options.dt <= 0.0) {
        cycle_options.dt = period / 100.0;
    } else if (cycle_options.dt > period) {
        cycle_options.dt = period;
    }
    Simulator cycle_simulator(circuit, cycle_options, claim);

    Eigen::VectorXd x = x0;
    Eigen::VectorXd change;
    for (int j = 1; j <= periodic.max_iterations; ++j) {
        SimulationResult cycle = cycle_simulator.run_transient(x, {}, {}, nullptr);
        if (!cycle.success || cycle.states.empty()) {
            result.diagnostic = SimulationDiagnosticCode::PeriodicCycleFailure;
            result.message = "Shooting cycle failed: " + cycle.message;
            result.last_cycle = std::move(cycle);
            return result;
        }
        const Eigen::VectorXd& end = cycle.states.back();
        change = end - x;
        result.iterations = j;
        result.residual_norm = std::sqrt(change.squaredNorm() / static_cast<double>(change.size()));
        const bool converged = result.residual_norm <= periodic.tolerance;
        if (converged) {
            result.success = true;
            result.steady_state = end;
            result.message = "Periodic steady-state converged";
        }
        if (periodic.store_last_transient) {
            result.last_cycle = std::move(cycle);
        }
        if (converged) {
            return result;
        }
        x += periodic.relaxation * change;
    }
    result.diagnostic = SimulationDiagnosticCode::PeriodicNoConvergence;
    result.steady_state = std::move(x);
    result.message = "Periodic steady-state did not converge within max iterations";
    return result;
}

}  // namespace tarvex::v1
