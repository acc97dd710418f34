#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <Eigen/Core>

#include "tarvex/solvers/newton/convergence_checker.hpp"
#include "tarvex/solvers/newton/jfnk_result.hpp"
#include "tarvex/solvers/newton/newton_options.hpp"
#include "tarvex/solvers/newton/newton_result.hpp"
#include "tarvex/solvers/linear/runtime_linear_solver.hpp"
#include "tarvex/solvers/linear/sparse_lu_policy.hpp"
#include "tarvex/solvers/linear/sparse_matrix.hpp"

namespace tarvex::v1 {

// Writes F(x) into f and dF/dx into J, both sized to the unknowns.
using NewtonSystemFunction = std::function<void(const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J)>;
// Writes F(x) into f.
using NewtonResidualFunction = std::function<void(const Eigen::VectorXd& x, Eigen::VectorXd& f)>;

namespace detail {
struct NewtonWorkspace;
struct NewtonSolve;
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
    // The Krylov step's pieces: buffers sized to n unknowns and a restart length; the next
    // Arnoldi column (false when J v cannot be evaluated; basis_formed says whether a next
    // basis vector exists); and the Givens rotations that keep that column triangular and
    // the rotated right-hand side in step with it.
    void size_krylov_workspace(Eigen::Index n, Eigen::Index restart);
    bool arnoldi_column(const Eigen::VectorXd& x, const Eigen::VectorXd& f, const ResidualFunction& evaluate,
                        Eigen::Index col, bool& basis_formed);
    void rotate_hessenberg_column(Eigen::Index col);
    // The direct step's linear solve into dx: the failure message, empty on success.
    std::string solve_linear(const Eigen::VectorXd& rhs, Eigen::VectorXd& dx);

    // The start of a solve: its modes and evaluators, then the workspace sized to it.
    void choose_modes(detail::NewtonSolve& s, bool has_residual);
    void prepare_workspace(detail::NewtonSolve& s);
    // The parts of one iteration of solve_into, in the order it runs them. Those returning
    // bool return false when they have ended the solve (its status set in the result).
    // F and J at the iterate, or only F for a Newton-Krylov iteration.
    bool evaluate_start_point(detail::NewtonSolve& s, int i);
    void evaluate_system(detail::NewtonSolve& s);
    // Analyses the pattern once per solve; false when the policy cannot.
    bool analyze_pattern(detail::NewtonSolve& s);
    void update_broyden_matrix(detail::NewtonSolve& s, int i);
    // Records the start point's residual norm; ends the solve on a non-finite or diverging one.
    bool check_residual(detail::NewtonSolve& s, int i);
    // Direction: a Newton-Krylov or Broyden step where enabled, the direct Newton step otherwise
    // or when they fail.
    bool solve_direction(detail::NewtonSolve& s, int i);
    // After a direct step that failed or is not finite: the row whose solution overflows a
    // double, recorded in the result, if that is why.
    void find_step_overflow(detail::NewtonSolve& s);
    // Globalisation: row limits, the trust region and the line search on the damping.
    void globalise_step(detail::NewtonSolve& s, int i);
    // With take_solving_full_step, whether the whole step, which the limits or the trust region
    // would shorten, lands where the residual is converged; the point is then in the
    // workspace's trial point.
    bool full_step_solves(detail::NewtonSolve& s);
    // Acceptance: the damped (and Anderson-mixed) iterate becomes the new one and is tested.
    bool accept_iterate(detail::NewtonSolve& s, int i);
    // The convergence test of iteration i for the damped iterate x_new from start_point;
    // the residual and J belong to the start point.
    bool step_converges(detail::NewtonSolve& s, const Eigen::VectorXd& x_new, const Eigen::VectorXd& start_point,
                        int i);
    void finish_after_last_iteration(detail::NewtonSolve& s);
    // Whether the step leaves every node potential of x within its tolerance: the condition
    // under which a residual within its round-off floor may stand for convergence.
    bool potentials_settled(const Eigen::VectorXd& x, const Eigen::VectorXd& step) const;

    NewtonOptions opts;
    Policy policy;
    ConvergenceChecker checker;
    std::unique_ptr<detail::NewtonWorkspace> work;
};

// The two instantiations, compiled once in the solver library.
extern template class NewtonRaphsonSolver<SparseLUPolicy>;
extern template class NewtonRaphsonSolver<RuntimeLinearSolver>;

}  // namespace tarvex::v1
