#include "tarvex/simulation/dc_operating_point.hpp"

#include "tarvex/solvers/dc/dc_convergence_solver.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"

namespace tarvex::v1 {

namespace {

// The timestep the circuit is left with; the equations solved do not depend on it.
constexpr double dc_timestep = 1e6;

}  // namespace

DCAnalysisResult compute_dc_operating_point(Circuit& circuit, const SimulationOptions& options) {
    // The solver is sized from the circuit once; the circuit must keep that size throughout.
    const BusyScope busy = circuit.busy_scope();
    // Histories of the analysis's own making: a failed run may have left any values there.
    circuit.restore_initial_conditions();
    const double t = options.tstart;
    circuit.set_current_time(t);
    circuit.set_timestep(dc_timestep);
    circuit.integrator = Integrator::BDF1;
    circuit.companion_order = 1;
    // A driven switch stands as its source stands at the start, not as the last run left it.
    circuit.follow_switch_drivers(t);

    const int n = circuit.num_nodes();
    const int m = circuit.num_branches();

    DCConvergenceSolver<RuntimeLinearSolver> dc(options.dc_config);
    dc.set_linear_stack(options.linear_solver);
    dc.set_warm_start(Eigen::VectorXd::Zero(n + m));

    NewtonOptions newton_options;
    newton_options.num_nodes = n;
    newton_options.num_branches = m;
    NewtonRaphsonSolver<RuntimeLinearSolver> newton(newton_options);
    newton.linear_solver().set_config(options.linear_solver);

    return dc.solve(
        n, m, newton,
        [&circuit, t](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
            circuit.assemble_operating_point(J, f, x, t);
        },
        [&circuit, t](const Eigen::VectorXd& x, Eigen::VectorXd& f) {
            circuit.assemble_operating_point_residual(f, x, t);
        });
}

}  // namespace tarvex::v1
