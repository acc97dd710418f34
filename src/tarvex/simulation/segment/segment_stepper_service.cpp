#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvex/simulation/services/default_services.hpp"
#include "tarvex/solvers/newton/residual_convergence.hpp"
#include "tarvex/solvers/linear/row_ordered_matrix.hpp"
#include "tarvex/solvers/linear/sparsity_pattern.hpp"

namespace tarvex::v1 {
namespace {

// A fall of the state by this factor in one step leaves the rounding of the old state, about
// 1e-16 of it, at 1e-10 of the new one: still far below any tolerance.
constexpr double cancellation_ratio = 1e6;

template <typename Derived>
double largest_magnitude(const Eigen::MatrixBase<Derived>& v) {
    return v.size() == 0 ? 0.0 : v.cwiseAbs().maxCoeff();
}

// The largest magnitudes of the state, the solution and the change between them, read in
// one pass; the magnitudes only count when the solution is finite.
struct StepMagnitudes {
    bool finite = true;
    double state = 0.0;
    double solution = 0.0;
    double change = 0.0;
};

StepMagnitudes step_magnitudes(const Eigen::VectorXd& x, const Eigen::VectorXd& x_new) {
    StepMagnitudes m;
    if (x.size() != x_new.size()) {
        m.finite = false;
        return m;
    }
    const double* state = x.data();
    const double* solution = x_new.data();
    for (Eigen::Index i = 0; i < x_new.size(); ++i) {
        const double before = state[i];
        const double after = solution[i];
        m.finite &= std::isfinite(after);
        m.state = std::max(m.state, std::abs(before));
        m.solution = std::max(m.solution, std::abs(after));
        m.change = std::max(m.change, std::abs(after - before));
    }
    return m;
}

class DefaultSegmentStepperService final : public SegmentStepperService {
public:
    DefaultSegmentStepperService(std::shared_ptr<EquationAssemblerService> assembler,
                                 std::shared_ptr<LinearSolveService> linear_solve,
                                 std::shared_ptr<NonlinearSolveService> nonlinear_solve)
        : assembler(std::move(assembler)),
          linear_solve(std::move(linear_solve)),
          nonlinear_solve(std::move(nonlinear_solve)) {}

    void step_into(SegmentStepResult& out, const SegmentModel& model, const Eigen::VectorXd& x,
                   const StepAttemptContext& context) override {
        reset_keeping_storage(out.result);
        out.declined = true;
        out.factor_cache_hit = false;
        out.factor_cache_miss = false;
        out.invalidation_reason = {};
        out.reason = {};
        const auto decline = [&](std::string_view reason) { out.reason = reason; };
        if (!model.admissible) {
            return decline(model.reason);
        }
        if (!model.state_space) {
            return decline(model.reason.empty() ? "segment_missing_linear_model" : model.reason);
        }
        // The step's own length, however short: a step integrated as a longer one ends elsewhere.
        const double h = context.dt;
        if (!(h > 0.0) || !std::isfinite(h)) {
            return decline("segment_invalid_dt");
        }
        const SegmentLinearStateSpace& space = *model.state_space;
        const Eigen::Index n = space.E.rows();
        if (n != x.size() || space.E.cols() != n || space.c.size() != n) {
            return decline("segment_invalid_linear_model_dims");
        }
        if (!space.c.allFinite()) {
            return decline("segment_residual_non_finite");
        }
        rhs = space.c;
        if (space.B.cols() > 0) {
            if (space.B.rows() != x.size() || space.B.cols() != space.u.size()) {
                return decline("segment_invalid_input_dims");
            }
            rhs.noalias() += space.B * space.u;
            if (!rhs.allFinite()) {
                return decline("segment_rhs_non_finite");
            }
        }

        RuntimeLinearSolver& solver = linear_solve->linear_solver();
        if (factor_cache_valid) {
            solve_with_cached_factorization(solver, model.topology_signature, space, static_cast<int>(n), out);
        }
        if (!out.factor_cache_hit) {
            out.factor_cache_miss = true;
            if (!solver.analyze(space.E) || !solver.factorize(space.E)) {
                drop_cache(out);
                return decline("segment_linear_factorization_failed");
            }
            if (!solver.solve(rhs, change).ok()) {
                drop_cache(out);
                return decline("segment_linear_solve_failed");
            }
            factor_cache_valid = true;
            cached_signature = model.topology_signature;
            cached_rows.assign(space.E);
            copy_stored_values(space.E, cached_values);
            cached_size = static_cast<int>(n);
            cached_generation = solver.factorization_generation();
            cached_space = &space;
            cached_matrix_version = space.matrix_version;
        }

        x_new = x + change;
        const StepMagnitudes magnitudes = step_magnitudes(x, x_new);
        if (!magnitudes.finite) {
            return decline("segment_solution_non_finite");
        }
        // x_new carries the rounding of x: where the state falls by many orders of magnitude
        // in one step (a start from an absurd state, say), that rounding can swamp the new
        // state, and only the residual itself tells.
        const bool cancelled = magnitudes.state > cancellation_ratio * magnitudes.solution;
        const double tolerance = nonlinear_solve->newton_options().tolerances.residual_tol;
        bool finite = true;
        bool converged = false;
        double r1 = 0.0;
        if (space.affine_residual && !cancelled) {
            // f(x_new) = f(x) + E (x_new - x) = E change - rhs for an affine residual, its terms
            // the size of the change; E is the matrix factored, whose rows are kept.
            const AffineResidualCheck check =
                check_affine_residual(cached_rows, change, rhs, tolerance, ResidualNorm::Largest);
            finite = check.finite;
            converged = check.converged;
            r1 = check.largest;
        } else {
            residual.setZero(n);
            assembler->assemble_residual(x_new, residual, context.target_time, h);
            finite = residual.allFinite();
            if (finite) {
                r1 = largest_magnitude(residual);
                converged = residual_converged(residual, space.E, x_new, tolerance, ResidualNorm::Largest,
                                               convergence_scratch);
            }
        }
        if (!finite) {
            return decline("segment_post_residual_non_finite");
        }
        // A piecewise-linear circuit lands on its solution up to round-off, so the step is
        // accepted only where a Newton iteration would have converged. E is the Jacobian of
        // this topology, so it sizes each row's terms. The factorisation stays cached on a
        // refusal: it is the right one, only this step was not good enough.
        if (!converged) {
            return decline("segment_residual_not_improved");
        }

        out.result.final_weighted_error = magnitudes.change;
        // The next solve writes all of x_new, so the solution's storage can change hands.
        out.result.solution.swap(x_new);
        out.result.status = SolverStatus::Success;
        out.result.iterations = 1;
        out.result.final_residual = r1;
        out.declined = false;
        // Views of the literals themselves: a pointer chosen between them would be measured.
        out.reason = out.factor_cache_hit ? std::string_view{"state_space_linearized_step_cache_hit"}
                                          : std::string_view{"state_space_linearized_step_cache_miss"};
    }

private:
    // The solver is shared with the Newton steps: the cached factorisation is still the one
    // held only while nothing has analysed or factorised since.
    void solve_with_cached_factorization(RuntimeLinearSolver& solver, std::uint64_t signature,
                                         const SegmentLinearStateSpace& space, int size, SegmentStepResult& out) {
        if (signature != cached_signature || size != cached_size) {
            out.invalidation_reason = "topology_changed";
            factor_cache_valid = false;
            return;
        }
        const bool same_matrix = (space.matrix_version != 0 && &space == cached_space &&
                                  space.matrix_version == cached_matrix_version) ||
                                 is_cached_matrix(space.E);
        if (!same_matrix || solver.factorization_generation() != cached_generation) {
            out.invalidation_reason = "numeric_instability";
            factor_cache_valid = false;
            return;
        }
        if (!solver.solve(rhs, change).ok()) {
            out.invalidation_reason = "numeric_instability";
            factor_cache_valid = false;
            return;
        }
        out.factor_cache_hit = true;
    }

    // The matrix factored for the cache, bit for bit up to the sign of zeros: the key a hash
    // of every stored entry would give, without hashing.
    bool is_cached_matrix(const SparseMatrix& matrix) const {
        if (!cached_rows.source_pattern().matches(matrix)) {
            return false;
        }
        if (same_stored_values(matrix, cached_values)) {
            return true;
        }
        // Read in place: a new step length changes the first entry already.
        std::size_t entry = 0;
        for (Eigen::Index j = 0; j < matrix.outerSize(); ++j) {
            for (SparseMatrix::InnerIterator it(matrix, j); it; ++it, ++entry) {
                const double a = it.value();
                const double b = cached_values[entry];
                if (std::bit_cast<std::uint64_t>(a) != std::bit_cast<std::uint64_t>(b) && !(a == 0.0 && b == 0.0)) {
                    return false;
                }
            }
        }
        return true;
    }

    void drop_cache(SegmentStepResult& out) {
        factor_cache_valid = false;
        if (out.invalidation_reason.empty()) {
            out.invalidation_reason = "numeric_instability";
        }
    }

    std::shared_ptr<EquationAssemblerService> assembler;
    std::shared_ptr<LinearSolveService> linear_solve;
    std::shared_ptr<NonlinearSolveService> nonlinear_solve;
    bool factor_cache_valid = false;
    std::uint64_t cached_signature = 0;
    // The rows of the matrix factored, for the residual of an affine step; their pattern is
    // the cache's.
    RowOrderedMatrix cached_rows;
    std::vector<double> cached_values;
    int cached_size = 0;
    std::uint64_t cached_generation = 0;
    // The state space the factorisation came from and its matrix version (never read through).
    const SegmentLinearStateSpace* cached_space = nullptr;
    std::uint64_t cached_matrix_version = 0;
    Eigen::VectorXd rhs;
    Eigen::VectorXd change;
    Eigen::VectorXd x_new;
    Eigen::VectorXd residual;
    Eigen::VectorXd convergence_scratch;
};

}  // namespace

std::shared_ptr<SegmentStepperService> make_default_segment_stepper_service(
    std::shared_ptr<EquationAssemblerService> assembler, std::shared_ptr<LinearSolveService> linear_solve,
    std::shared_ptr<NonlinearSolveService> nonlinear_solve) {
    return std::make_shared<DefaultSegmentStepperService>(std::move(assembler), std::move(linear_solve),
                                                          std::move(nonlinear_solve));
}

}  // namespace tarvex::v1
