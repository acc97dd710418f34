#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <Eigen/Core>

#include "tarvex/solvers/convergence_checker.hpp"
#include "tarvex/solvers/jfnk_result.hpp"
#include "tarvex/solvers/newton_options.hpp"
#include "tarvex/solvers/newton_result.hpp"
#include "tarvex/solvers/runtime_linear_solver.hpp"
#include "tarvex/solvers/sparse_lu_policy.hpp"
#include "tarvex/solvers/sparse_matrix.hpp"

namespace tarvex::v1 {

// Writes F(x) into f and dF/dx into J, both sized to the unknowns.
using NewtonSystemFunction = std::function<void(const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J)>;
// Writes F(x) into f.
using NewtonResidualFunction = std::function<void(const Eigen::VectorXd& x, Eigen::VectorXd& f)>;

namespace detail {
struct NewtonWorkspace;
}

// Damped, limited Newton-Raphson iteration for F(x) = 0 over a linear-solver policy that
// offers analyze(J) -> bool, factorize(J) -> bool and solve(b) -> LinearSolveResult, and
// optionally reset_selection(bool). Non-convergence is reported in the result, never thrown.
//
// The member definitions live in newton_solver_impl.hpp, included only by the .cpp files
// that instantiate the template.
template <typename Policy>
class NewtonRaphsonSolver {
public:
    using SystemFunction = NewtonSystemFunction;
    using ResidualFunction = NewtonResidualFunction;

    explicit NewtonRaphsonSolver(const NewtonOptions& options = NewtonOptions());
    ~NewtonRaphsonSolver();
    NewtonRaphsonSolver(NewtonRaphsonSolver&&) noexcept;
    NewtonRaphsonSolver& operator=(NewtonRaphsonSolver&&) noexcept;

    const NewtonOptions& options() const { return opts; }
    // Replaces the options and the checker's tolerances; the policy keeps its state.
    void set_options(const NewtonOptions& options);
    Policy& linear_solver() { return policy; }
    const Policy& linear_solver() const { return policy; }

    // The system callback must be callable; the residual callback may be empty. Throws
    // std::invalid_argument when a callback leaves f or J sized other than the unknowns, and
    // std::logic_error when the policy returns a step of another size.
    NewtonResult solve(const Eigen::VectorXd& x0, SystemFunction system, ResidualFunction residual = {});
    // The same solve written over `result`, whose storage is reused: a time-stepping loop
    // that keeps one result allocates nothing per solve.
    void solve_into(NewtonResult& result, const Eigen::VectorXd& x0, SystemFunction system,
                    ResidualFunction residual = {});

    // Convergence aids. They are called by solve; they are public so that their arithmetic
    // can be driven on its own. Vectors they return are views of solver-owned workspace,
    // valid until the next call.

    // Restarted GMRES on J dx = -f with finite-difference products; dx is resized and
    // zeroed first.
    JfnkResult jfnk_step(const Eigen::VectorXd& x, const Eigen::VectorXd& f, const ResidualFunction& evaluate,
                         Eigen::VectorXd& dx);
    // Forward-difference J v at x (residual f there); false when a value is not finite.
    bool jacobian_vector_product(const Eigen::VectorXd& x, const Eigen::VectorXd& f,
                                 const ResidualFunction& evaluate, const Eigen::Ref<const Eigen::VectorXd>& v,
                                 Eigen::Ref<Eigen::VectorXd> out);
    // Solves the leading k by k triangle of the Krylov step's Hessenberg matrix against its
    // rotated right-hand side; empty when a diagonal entry is too small.
    std::optional<Eigen::Map<const Eigen::VectorXd>> gmres_back_substitution(int k);
    // Backtracking on the damping factor; returns (new damping, halvings).
    std::pair<double, int> line_search(const Eigen::VectorXd& x, const Eigen::VectorXd& dx,
                                       const ResidualFunction& evaluate, double residual_norm, double damping);
    // Anderson acceleration of the damped iterate x_new computed from x_old, in place.
    void anderson_update(const Eigen::VectorXd& x_old, Eigen::VectorXd& x_new);

private:
    // The evaluator handed to the aids: residual callback (or the system callback with a
    // throw-away Jacobian), behind the optional residual cache.
    void cached_residual(const Eigen::VectorXd& x, Eigen::VectorXd& f);
    void clear_anderson_history();
    // The direct step's linear solve into dx: the failure message, empty on success.
    std::string solve_linear(const Eigen::VectorXd& rhs, Eigen::VectorXd& dx);

    NewtonOptions opts;
    Policy policy;
    ConvergenceChecker checker;
    std::unique_ptr<detail::NewtonWorkspace> work;
};

// The two instantiations, compiled once in the solver library.
extern template class NewtonRaphsonSolver<SparseLUPolicy>;
extern template class NewtonRaphsonSolver<RuntimeLinearSolver>;

}  // namespace tarvex::v1
