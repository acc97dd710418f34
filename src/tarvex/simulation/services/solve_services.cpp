/*
 * Adapts a Newton-Raphson solver and an equation assembler to the nonlinear-solve service, and
 * exposes a runtime linear solver through the linear-solve service. A solve stores t and dt in
 * members, then hands the Newton solver two callbacks. The first assembles the full system at that
 * time and the second only the residual. Both services hold raw pointers to solvers they do not
 * own, so those solvers must outlive them.
 */
#include <utility>

#include "tarvex/simulation/services/default_services.hpp"

namespace tarvex::v1 {
namespace {

class DefaultNonlinearSolveService final : public NonlinearSolveService {
public:
    DefaultNonlinearSolveService(NewtonRaphsonSolver<RuntimeLinearSolver>& newton_solver,
                                 std::shared_ptr<EquationAssemblerService> assembler)
        : newton_solver(&newton_solver), assembler(std::move(assembler)) {}

    // The callbacks capture only the service, so that building them allocates nothing; the
    // step's t and dt wait in members for the length of the solve.
    NewtonResult solve(const Eigen::VectorXd& x0, double t, double dt) override {
        NewtonResult result;
        solve_into(result, x0, t, dt);
        return result;
    }

    // The callbacks read these members on every Newton iteration, so both must be set before the
    // solver is entered.
    void solve_into(NewtonResult& result, const Eigen::VectorXd& x0, double t, double dt) override {
        step_time = t;
        step_dt = dt;
        newton_solver->solve_into(
            result, x0,
            [this](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
                assembler->assemble_system(x, J, f, step_time, step_dt);
            },
            [this](const Eigen::VectorXd& x, Eigen::VectorXd& f) {
                // Residual only: f is rebuilt without touching a Jacobian.
                assembler->assemble_residual(x, f, step_time, step_dt);
            });
    }

    const NewtonOptions& newton_options() const override { return newton_solver->options(); }
    // Writes through to the shared solver, so every other holder of it sees the new options.
    void set_newton_options(const NewtonOptions& options) override { newton_solver->set_options(options); }

private:
    // Not owned; set from the reference given at construction.
    NewtonRaphsonSolver<RuntimeLinearSolver>* newton_solver;
    std::shared_ptr<EquationAssemblerService> assembler;
    double step_time = 0.0;
    double step_dt = 0.0;
};

// Gives callers the linear solver by reference, with no state of its own.
class DefaultLinearSolveService final : public LinearSolveService {
public:
    explicit DefaultLinearSolveService(RuntimeLinearSolver& solver) : solver(&solver) {}

    RuntimeLinearSolver& linear_solver() override { return *solver; }
    const RuntimeLinearSolver& linear_solver() const override { return *solver; }

private:
    RuntimeLinearSolver* solver;
};

}  // namespace

std::shared_ptr<NonlinearSolveService> make_default_nonlinear_solve_service(
    NewtonRaphsonSolver<RuntimeLinearSolver>& newton_solver, std::shared_ptr<EquationAssemblerService> assembler) {
    return std::make_shared<DefaultNonlinearSolveService>(newton_solver, std::move(assembler));
}

std::shared_ptr<LinearSolveService> make_default_linear_solve_service(RuntimeLinearSolver& solver) {
    return std::make_shared<DefaultLinearSolveService>(solver);
}

}  // namespace tarvex::v1
