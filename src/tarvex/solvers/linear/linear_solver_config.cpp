/*
 * Rewrites a solver stack configuration in place. A plain order is replaced by KLU first with
 * direct and Krylov fallbacks, and each numeric setting is only raised or only lowered toward its
 * bound, so a value already past the bound stays as it is.
 */
#include "tarvex/solvers/linear/linear_solver_config.hpp"

namespace tarvex::v1 {

namespace {

// Written so that a value that is not a number also ends at the bound.
template <class T>
void raise_to(T& value, T bound) {
    if (!(value >= bound)) {
        value = bound;
    }
}

// Mirrors raise_to: caps value at bound, and the negated test also replaces a value that is not a
// number.
template <class T>
void lower_to(T& value, T bound) {
    if (!(value <= bound)) {
        value = bound;
    }
}

}  // namespace

void harden_linear_solver_config(LinearSolverStackConfig& config, bool force) {
    using Kind = LinearSolverKind;
    // Empty or the lone default {SparseLU} counts as plain; {SparseLU, GMRES} does not. A forced
    // non-plain order keeps its entries but still gets every setting below.
    const bool plain = config.order.empty() || (config.order.size() == 1 && config.order.front() == Kind::SparseLU);
    if (plain) {
        config.order = {Kind::KLU, Kind::EnhancedSparseLU, Kind::GMRES, Kind::BiCGSTAB};
    } else if (!force) {
        return;
    }
    // A fallback order already given is kept, even when forced.
    if (config.fallback_order.empty()) {
        config.fallback_order = {Kind::EnhancedSparseLU, Kind::SparseLU, Kind::GMRES, Kind::BiCGSTAB};
    }
    config.allow_fallback = true;
    config.auto_select = true;

    IterativeSolverConfig& iterative = config.iterative_config;
    raise_to(iterative.max_iterations, 300);
    lower_to(config.size_threshold, 1200);
    lower_to(config.nnz_threshold, 120000);
    raise_to(config.diag_min_threshold, 1e-12);
    lower_to(iterative.tolerance, 1e-8);
    raise_to(iterative.restart, 40);
    iterative.enable_scaling = true;
    lower_to(iterative.scaling_floor, 1e-12);
    using Preconditioner = IterativeSolverConfig::PreconditionerKind;
    // ILU0 and AMG choices are kept; only None and Jacobi are replaced.
    if (iterative.preconditioner == Preconditioner::None || iterative.preconditioner == Preconditioner::Jacobi) {
        iterative.preconditioner = Preconditioner::ILUT;
    }
    lower_to(iterative.ilut_drop_tolerance, 1e-3);
    raise_to(iterative.ilut_fill_factor, 10.0);
}

}  // namespace tarvex::v1
