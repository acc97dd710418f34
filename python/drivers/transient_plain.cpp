/*
 * Runs the module-level transients by building a Simulator with robust options and reducing its
 * result to a tuple. Both entry points hand one template a lambda that picks the run_transient
 * overload. The template claims the circuit's analysis flag, builds the simulator under that
 * claim, runs the lambda and moves the result into the tuple.
 */
#include "drivers/transient_plain.hpp"

#include <utility>

#include "tarvex/simulation/simulator/simulator.hpp"

namespace tarvex::v1 {

namespace {

// Run is called once with the Simulator and must return a SimulationResult.
template <typename Run>
TransientTuple run_plain(Circuit& circuit, double t_start, double t_stop, double dt,
                         const NewtonOptions& newton_options, const LinearSolverStackConfig& linear_solver,
                         Run&& run) {
    // Held from here on, so that the set-up is as much a part of the run as its steps.
    const AnalysisClaim analysis(circuit.analysis_flag());
    Simulator simulator(circuit,
                        make_robust_transient_options(circuit, newton_options, linear_solver, t_start, t_stop, dt),
                        analysis);
    // The result is local and not read again, so its vectors and message are moved into the tuple
    // rather than copied.
    SimulationResult result = run(simulator);
    return make_transient_tuple(std::move(result.time), std::move(result.states), result.success,
                                std::move(result.message));
}

}  // namespace

TransientTuple run_transient_simple(Circuit& circuit, double t_start, double t_stop, double dt,
                                    const Eigen::VectorXd& x0, const NewtonOptions& newton_options,
                                    const LinearSolverStackConfig& linear_solver, tarvex::SimulationControl* control) {
    // x0 is captured by reference, which is valid because the lambda runs inside run_plain before
    // this call returns.
    return run_plain(circuit, t_start, t_stop, dt, newton_options, linear_solver, [&x0, control](Simulator& simulator) {
        return simulator.run_transient(x0, Simulator::DataCallback{}, Simulator::EventCallback{}, control);
    });
}

TransientTuple run_transient_simple_auto_initial(Circuit& circuit, double t_start, double t_stop, double dt,
                                                 const NewtonOptions& newton_options,
                                                 const LinearSolverStackConfig& linear_solver,
                                                 tarvex::SimulationControl* control) {
    return run_plain(circuit, t_start, t_stop, dt, newton_options, linear_solver,
                     [control](Simulator& simulator) {
                         // This overload takes no start state, and the empty callbacks mean no
                         // per-step data or event hooks are called.
                         return simulator.run_transient(Simulator::DataCallback{}, Simulator::EventCallback{}, control);
                     });
}

}  // namespace tarvex::v1
