#pragma once

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tarvex/solvers/dc/dc_analysis_result.hpp"
#include "tarvex/solvers/dc/dc_config.hpp"
#include "tarvex/solvers/dc/dc_step_records.hpp"
#include "tarvex/solvers/linear/diagonal_shift.hpp"
#include "tarvex/solvers/dc/gmin_stepper.hpp"
#include "tarvex/solvers/linear/linear_solver_config.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"
#include "tarvex/solvers/linear/runtime_linear_solver.hpp"
#include "tarvex/solvers/linear/sparse_matrix.hpp"

namespace tarvex::v1 {

// Fills the residual and Jacobian of the circuit with its sources scaled by `scale`.
using ScaledSystemFunction =
    std::function<void(const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J, double scale)>;

// DC operating point by continuation: a direct Newton solve, Gmin stepping, source
// stepping, pseudo-transient continuation and random restarts, one of them or chained
// (Auto). A strategy never changes the system it is given: it wraps it, adding shunt
// conductances or pseudo capacitances, and solves the wrapped system with Newton. Lives for
// one analysis. Non-convergence is reported in the result, never thrown.
template <typename Policy>
class DCConvergenceSolver {
public:
    using NewtonSolver = NewtonRaphsonSolver<Policy>;
    using SystemFunction = NewtonSystemFunction;
    using ResidualFunction = NewtonResidualFunction;

    explicit DCConvergenceSolver(const DCConvergenceConfig& config = DCConvergenceConfig());

    const DCConvergenceConfig& config() const { return dc_config; }
    // Applied to the linear solver of every Newton solver the analysis uses.
    void set_linear_stack(const LinearSolverStackConfig& stack) { linear_stack = stack; }
    // Preferred initial guess; a shorter one overwrites the head of the built guess.
    void set_warm_start(const Eigen::VectorXd& x) { warm_start = x; }
    // Needed by source stepping; the Auto chain skips source stepping without it.
    void set_scaled_system(ScaledSystemFunction system) { scaled_system = std::move(system); }

    // n node rows then m branch rows. Runs the configured strategy from the initial guess.
    // The residual function, when given, is the system's residual alone: the Newton solves
    // use it (wrapped as the system is) where they need no Jacobian, as in line-search
    // trials. Throws std::invalid_argument for a negative count.
    DCAnalysisResult solve(int n, int m, NewtonSolver& newton, const SystemFunction& system,
                           const ResidualFunction& residual = {});

    DCAnalysisResult try_direct(const Eigen::VectorXd& x0, NewtonSolver& newton, const SystemFunction& system,
                                const ResidualFunction& residual = {});
    DCAnalysisResult try_gmin(const Eigen::VectorXd& x0, int n, NewtonSolver& newton, const SystemFunction& system,
                              const ResidualFunction& residual = {});
    // Runs on a Newton solver of its own with default options.
    DCAnalysisResult try_source_stepping(const Eigen::VectorXd& x0, const ScaledSystemFunction& scaled);
    DCAnalysisResult try_pseudo_transient(const Eigen::VectorXd& x0, int n, NewtonSolver& newton,
                                          const SystemFunction& system, const ResidualFunction& residual = {});
    // Re-seeds the generator, so every call draws the same start vectors.
    DCAnalysisResult try_random_restarts(int n, int m, NewtonSolver& newton, const SystemFunction& system,
                                         const ResidualFunction& residual = {});

    Eigen::VectorXd build_initial_guess(int n, int m) const;

    const GminStepper& gmin_stepper() const { return stepper; }
    // Filled only with the strategy's enable_logging; cleared when the strategy starts.
    const std::vector<SourceStepRecord>& source_log() const { return source_records; }
    const std::vector<PseudoTransientStepRecord>& pseudo_log() const { return pseudo_records; }

private:
    // The circuit's f and J at x, with `shunt` added to the first n diagonal entries of J.
    void evaluate_with_shunt(const SystemFunction& system, const Eigen::VectorXd& x, Eigen::VectorXd& f, int n,
                             double shunt, SparseMatrix& J);
    SystemFunction gmin_system(int n, double gmin, const SystemFunction& system);
    SystemFunction scaled_source_system(double scale, const ScaledSystemFunction& scaled) const;
    SystemFunction pseudo_transient_system(int n, double dt, const SystemFunction& system);
    // Adds the pseudo capacitors' currents C/dt (x_i - previous_i) to the first n rows.
    void add_pseudo_currents(const Eigen::VectorXd& x, Eigen::VectorXd& f, int n, double conductance) const;
    // Empty when residual is.
    ResidualFunction pseudo_transient_residual(int n, double dt, const ResidualFunction& residual);
    NewtonResult gmin_solve_step(const Eigen::VectorXd& x, int n, NewtonSolver& newton, const SystemFunction& system,
                                 const ResidualFunction& residual);
    NewtonResult source_solve_step(const Eigen::VectorXd& x, double scale, NewtonSolver& newton,
                                   const ScaledSystemFunction& scaled) const;
    NewtonResult pseudo_solve_step(const Eigen::VectorXd& x, double dt, int n, NewtonSolver& newton,
                                   const SystemFunction& system, const ResidualFunction& residual);
    // Whether the unwrapped system's residual at x is converged to `tolerance` (in the
    // 2-norm, rows lost in round-off aside); leaves that residual in base_residual.
    bool own_residual_converged(const Eigen::VectorXd& x, const SystemFunction& system, double tolerance);
    void apply_linear_stack(NewtonSolver& newton) const;

    DCConvergenceConfig dc_config;
    GminStepper stepper;
    SourceSteppingConfig source;
    PseudoTransientConfig pseudo;
    InitializationConfig init;
    std::mt19937_64 generator;
    std::optional<LinearSolverStackConfig> linear_stack;
    Eigen::VectorXd warm_start;
    ScaledSystemFunction scaled_system;

    // The wrapped systems evaluate the caller's system into a Jacobian of their own, whose
    // pattern then stays the one the assembly keeps reusing.
    SparseMatrix base_jacobian;
    Eigen::VectorXd base_residual;
    Eigen::VectorXd convergence_scratch;
    DiagonalShift diagonal_shift;
    Eigen::VectorXd previous_point;  // last converged pseudo time point
    int gmin_iterations = 0;         // summed over the solves of one Gmin run
    std::vector<SourceStepRecord> source_records;
    std::vector<PseudoTransientStepRecord> pseudo_records;
};

extern template class DCConvergenceSolver<RuntimeLinearSolver>;

}  // namespace tarvex::v1
