#pragma once

// Member definitions of KrylovPolicy; included only by the .cpp file of each Krylov
// backend, which instantiates the template for its method.

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <type_traits>

#include "tarvex/solvers/linear/krylov_policy.hpp"
#include "tarvex/solvers/linear/sparsity_pattern.hpp"
#include "tarvex/solvers/euclidean_norm.hpp"

namespace tarvex::v1 {

template <class Method>
struct KrylovPolicy<Method>::Impl {
    template <class Preconditioner>
    using Solver = typename Method::template Solver<Preconditioner>;
    using Preconditioner = IterativeSolverConfig::PreconditionerKind;

    explicit Impl(const IterativeSolverConfig& c) { apply(c); }

    void apply(const IterativeSolverConfig& c) {
        config = c;
        configure(identity);
        configure(jacobi);
        configure(ilu0);
        configure(ilut);
        ilu0.preconditioner().setDroptol(0.0);
        ilu0.preconditioner().setFillfactor(1);
        ilut.preconditioner().setDroptol(config.ilut_drop_tolerance);
        ilut.preconditioner().setFillfactor(fill_factor(config.ilut_fill_factor));
        ilu0_pattern.clear();
        ilut_pattern.clear();
        ready = false;
    }

    template <class S>
    void configure(S& solver) {
        solver.setMaxIterations(config.max_iterations);
        solver.setTolerance(config.tolerance);
        Method::configure(solver, config);
    }

    // Truncated to an integer. A negative factor would make Eigen's incomplete LU keep a
    // negative number of entries per row, and NaN has no integer value: both keep none
    // beyond the diagonal.
    static int fill_factor(double factor) {
        if (!(factor >= 0.0)) {
            return 0;
        }
        return factor >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(factor);
    }

    // Calls f with the solver of the configured preconditioner; false for AMG, which is
    // not built in, and for values outside the enumeration.
    template <class F>
    bool with_configured_solver(F&& f) {
        switch (config.preconditioner) {
            case Preconditioner::None: f(identity); return true;
            case Preconditioner::Jacobi: f(jacobi); return true;
            case Preconditioner::ILU0: f(ilu0); return true;
            case Preconditioner::ILUT: f(ilut); return true;
            default: return false;
        }
    }

    // |rhs - A x| on the system, in the residual buffer; +inf for a non-finite x.
    double residual_norm(const Eigen::VectorXd& rhs, const Eigen::VectorXd& x) {
        if (!x.allFinite()) {
            return std::numeric_limits<double>::infinity();
        }
        residual = rhs;
        residual.noalias() -= system * x;
        return euclidean_norm(residual);
    }

    // Recomputes the residual the method estimated (GMRES: preconditioned) from x. Eigen's
    // GMRES can break down on a singular system and still report success with a huge x
    // whose residual is as large as b. A residual that misses the tolerance by less than
    // its square root is rounding drift of the estimate on an ill-conditioned system and
    // is accepted; anything worse is a failed run, with last_error telling by how much.
    template <class S>
    bool confirms(const S& solver, const Eigen::VectorXd& rhs, const Eigen::VectorXd& x) {
        double norm = residual_norm(rhs, x);
        if (!std::isfinite(norm)) {
            return false;
        }
        double rhs_norm = euclidean_norm(rhs);
        if constexpr (Method::preconditioned_error) {
            preconditioned = solver.preconditioner().solve(residual);
            norm = euclidean_norm(preconditioned);
            preconditioned = solver.preconditioner().solve(rhs);
            rhs_norm = euclidean_norm(preconditioned);
        }
        const double relative = rhs_norm > 0.0 ? norm / rhs_norm : norm;
        const double bound = std::max(config.tolerance, std::sqrt(std::max(config.tolerance, 0.0)));
        if (relative <= bound) {
            return true;
        }
        last_error = relative;
        return false;
    }

    // BiCGSTAB breaks down when the next search direction turns orthogonal to its shadow
    // residual, the residual it started from: a circuit's source row, when it alone has a
    // right-hand side, does so at the first iteration from a zero start, and a near breakdown
    // stalls the run. A run from another start has another shadow residual: from the closest
    // iterate so far, or, when none came closer than the zero start, from the preconditioned
    // right-hand side. A run that would start where an earlier one did ends the restarts.
    // last_iterations counts the iterations of every run.
    template <class S>
    void restart(S& solver, const Eigen::VectorXd& rhs, const Eigen::VectorXd& failed,
                 std::optional<Eigen::VectorXd>& result) {
        constexpr int max_restarts = 3;
        const double rhs_norm = euclidean_norm(rhs);
        closest.setZero(rhs.size());
        double closest_norm = rhs_norm;
        bool closer = false;
        const auto consider = [&](const Eigen::VectorXd& x) {
            const double norm = residual_norm(rhs, x);
            if (norm < closest_norm) {
                closest = x;
                closest_norm = norm;
                closer = true;
            }
        };
        consider(failed);
        bool preconditioned_start_tried = false;
        for (int run = 0; run < max_restarts; ++run) {
            if (closer) {
                start = closest;
            } else if (!preconditioned_start_tried) {
                start = solver.preconditioner().solve(rhs);
                preconditioned_start_tried = true;
            } else {
                return;
            }
            closer = false;
            Eigen::VectorXd x = solver.solveWithGuess(rhs, start);
            last_iterations += static_cast<int>(solver.iterations());
            last_error = solver.error();
            if (solver.info() == Eigen::Success && confirms(solver, rhs, x)) {
                result = std::move(x);
                return;
            }
            consider(x);
        }
    }

    // Sets the solver up on the system copy. An incomplete LU orders the unknowns by the
    // pattern alone (a minimum-degree ordering of A + A^T), so while the pattern holds only
    // the numbers are factored again.
    template <class S>
    void set_up(S& solver) {
        SparsityPattern* analysed = nullptr;
        if constexpr (std::is_same_v<S, Solver<Eigen::IncompleteLUT<double, int>>>) {
            analysed = &solver == &ilu0 ? &ilu0_pattern : &ilut_pattern;
        }
        if (analysed == nullptr) {
            solver.compute(system);
            return;
        }
        if (!analysed->matches(system)) {
            // The first analysis goes through compute: a split analysis reads the incomplete
            // LU's status, which nothing has set before its first factorisation.
            const bool first = analysed->column_starts.empty();
            analysed->clear();
            if (first) {
                solver.compute(system);
                analysed->assign(system);
                return;
            }
            solver.analyzePattern(system);
            analysed->assign(system);
        }
        solver.factorize(system);
    }

    IterativeSolverConfig config;
    Solver<Eigen::IdentityPreconditioner> identity;
    Solver<Eigen::DiagonalPreconditioner<double>> jacobi;
    Solver<Eigen::IncompleteLUT<double, int>> ilu0;
    Solver<Eigen::IncompleteLUT<double, int>> ilut;
    // The patterns the incomplete-LU solvers hold an ordering for; empty before any.
    SparsityPattern ilu0_pattern;
    SparsityPattern ilut_pattern;
    bool ready = false;
    // The solvers keep a reference to this copy, so it lives as long as they do.
    SparseMatrix system;
    SparseMatrix scaled_matrix;
    std::vector<double> row_scales;
    std::vector<double> row_max;
    bool scaled = false;
    int last_iterations = 0;
    double last_error = 0.0;
    Eigen::VectorXd work_rhs;
    Eigen::VectorXd closest;
    Eigen::VectorXd start;
    Eigen::VectorXd residual;
    Eigen::VectorXd preconditioned;
};

template <class Method>
KrylovPolicy<Method>::KrylovPolicy(const IterativeSolverConfig& config) : impl(std::make_unique<Impl>(config)) {}

template <class Method>
KrylovPolicy<Method>::~KrylovPolicy() = default;

template <class Method>
KrylovPolicy<Method>::KrylovPolicy(KrylovPolicy&&) noexcept = default;

template <class Method>
KrylovPolicy<Method>& KrylovPolicy<Method>::operator=(KrylovPolicy&&) noexcept = default;

template <class Method>
void KrylovPolicy<Method>::set_config(const IterativeSolverConfig& config) {
    impl->apply(config);
}

template <class Method>
const IterativeSolverConfig& KrylovPolicy<Method>::config() const {
    return impl->config;
}

template <class Method>
bool KrylovPolicy<Method>::analyze(const SparseMatrix& matrix) {
    prepare_scaling(matrix);
    return compute_preconditioner(impl->scaled ? impl->scaled_matrix : matrix);
}

template <class Method>
bool KrylovPolicy<Method>::factorize(const SparseMatrix& matrix) {
    return analyze(matrix);
}

template <class Method>
void KrylovPolicy<Method>::prepare_scaling(const SparseMatrix& matrix) {
    Impl& s = *impl;
    // the preconditioned system no longer matches the scaling about to be computed
    s.ready = false;
    if (!s.config.enable_scaling) {
        s.scaled = false;
        std::vector<double>().swap(s.row_scales);
        return;
    }
    const auto rows = static_cast<std::size_t>(matrix.rows());
    s.row_scales.assign(rows, 1.0);
    s.row_max.assign(rows, 0.0);
    for (Eigen::Index j = 0; j < matrix.outerSize(); ++j) {
        for (SparseMatrix::InnerIterator it(matrix, j); it; ++it) {
            double& largest = s.row_max[static_cast<std::size_t>(it.row())];
            largest = std::max(largest, std::abs(it.value()));
        }
    }
    for (std::size_t r = 0; r < rows; ++r) {
        if (s.row_max[r] > s.config.scaling_floor) {
            s.row_scales[r] = 1.0 / s.row_max[r];
        }
    }
    s.scaled_matrix = matrix;
    s.scaled_matrix.makeCompressed();
    for (Eigen::Index j = 0; j < s.scaled_matrix.outerSize(); ++j) {
        for (SparseMatrix::InnerIterator it(s.scaled_matrix, j); it; ++it) {
            it.valueRef() *= s.row_scales[static_cast<std::size_t>(it.row())];
        }
    }
    s.scaled = true;
}

template <class Method>
bool KrylovPolicy<Method>::compute_preconditioner(const SparseMatrix& matrix) {
    Impl& s = *impl;
    s.ready = false;
    if (&matrix != &s.system) {
        s.system = matrix;
    }
    s.system.makeCompressed();
    bool computed = false;
    const bool known = s.with_configured_solver([&](auto& solver) {
        s.set_up(solver);
        computed = solver.info() == Eigen::Success;
    });
    s.ready = known && computed;
    return s.ready;
}

template <class Method>
LinearSolveStatus KrylovPolicy<Method>::solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x) {
    Impl& s = *impl;
    if (!s.ready) {
        return {Method::not_ready_message};
    }
    s.work_rhs = rhs;
    if (s.scaled) {
        // scaling rows of both sides leaves the solution unchanged
        s.work_rhs.array() *= Eigen::Map<const Eigen::ArrayXd>(s.row_scales.data(), s.work_rhs.size());
    }
    auto solution = solve_with_preconditioner(s.work_rhs);
    if (!solution) {
        return {Method::failure_message};
    }
    x.swap(*solution);
    return {};
}

template <class Method>
std::optional<Eigen::VectorXd> KrylovPolicy<Method>::solve_with_preconditioner(const Eigen::VectorXd& rhs) {
    Impl& s = *impl;
    std::optional<Eigen::VectorXd> result;
    // A solver whose preconditioner was never computed has no matrix; Eigen aborts on it.
    if (!s.ready) {
        return result;
    }
    s.with_configured_solver([&](auto& solver) {
        if (s.config.max_iterations == 0) {
            // Eigen's GMRES cannot stop before its first iteration and, restarted, may
            // never stop; zero iterations leave the zero start.
            s.last_iterations = 0;
            s.last_error = euclidean_norm(rhs) == 0.0 ? 0.0 : 1.0;
            if (s.last_error <= s.config.tolerance) {
                result = Eigen::VectorXd::Zero(rhs.size());
            }
            return;
        }
        Eigen::VectorXd x = solver.solve(rhs);
        s.last_iterations = static_cast<int>(solver.iterations());
        s.last_error = solver.error();
        if (solver.info() == Eigen::Success && s.confirms(solver, rhs, x)) {
            result = std::move(x);
            return;
        }
        if constexpr (Method::restarts) {
            s.restart(solver, rhs, x, result);
        }
    });
    return result;
}

template <class Method>
bool KrylovPolicy<Method>::ready() const {
    return impl->ready;
}

template <class Method>
bool KrylovPolicy<Method>::scaled() const {
    return impl->scaled;
}

template <class Method>
const std::vector<double>& KrylovPolicy<Method>::row_scales() const {
    return impl->row_scales;
}

template <class Method>
int KrylovPolicy<Method>::last_iterations() const {
    return impl->last_iterations;
}

template <class Method>
double KrylovPolicy<Method>::last_error() const {
    return impl->last_error;
}

}  // namespace tarvex::v1
