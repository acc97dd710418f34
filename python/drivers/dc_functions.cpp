#include "drivers/dc_functions.hpp"

#include <stdexcept>

#include "tarvex/core/messages.hpp"
#include "tarvex/core/virtual_component_checks.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"

namespace tarvex::v1 {

NewtonResult solve_dc_from_guess(Circuit& circuit, const Eigen::VectorXd& x0, const NewtonOptions& options) {
    // The solver sizes its iterate from x0 and the assembly from the circuit: they must agree.
    if (x0.size() != circuit.system_size()) {
        throw std::invalid_argument(vector_size_mismatch_message("Initial state", x0.size(), circuit.system_size()));
    }
    if (std::string refusal = virtual_component_refusal(circuit); !refusal.empty()) {
        NewtonResult refused;
        refused.error_message = std::move(refusal);
        return refused;
    }
    // A duty callback that solves its own circuit again would nest solves without end.
    const AnalysisClaim claim(circuit.analysis_flag());
    // The solver is sized from the circuit once; the circuit must keep that size throughout.
    const BusyScope busy = circuit.busy_scope();
    NewtonOptions copy = options;
    copy.num_nodes = circuit.num_nodes();
    copy.num_branches = circuit.num_branches();
    NewtonRaphsonSolver<SparseLUPolicy> solver(copy);
    // Without options there is no tstart: a DC point is taken where a run starts by default.
    constexpr double t = 0.0;
    circuit.follow_switch_drivers(t);
    return solver.solve(
        x0,
        [&circuit](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
            circuit.assemble_operating_point(J, f, x, t);
        },
        [&circuit](const Eigen::VectorXd& x, Eigen::VectorXd& f) { circuit.assemble_operating_point_residual(f, x, t); });
}

NewtonResult solve_dc_from_zero(Circuit& circuit, const NewtonOptions& options) {
    return solve_dc_from_guess(circuit, Eigen::VectorXd::Zero(circuit.system_size()), options);
}

DCAnalysisResult dc_operating_point_with_config(Circuit& circuit, const DCConvergenceConfig& config) {
    SimulationOptions options;
    options.dc_config = config;
    Simulator simulator(circuit, options);
    return simulator.dc_operating_point();
}

}  // namespace tarvex::v1
