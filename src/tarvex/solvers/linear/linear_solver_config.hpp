#pragma once

#include <vector>

namespace tarvex::v1 {

// Kinds 0 to 2 factor the matrix directly, 3 to 5 iterate.
enum class LinearSolverKind : int {
    SparseLU = 0,
    EnhancedSparseLU = 1,
    KLU = 2,
    GMRES = 3,
    BiCGSTAB = 4,
    CG = 5,
};

// Settings of the direct backends.
struct LinearSolverConfig {
    double pivot_tolerance = 1e-10;
    bool reuse_symbolic = true;
    bool detect_pattern_change = true;
    bool deterministic_pivoting = true;
};

// Settings of the Krylov backends.
struct IterativeSolverConfig {
    enum class PreconditionerKind : int {
        None = 0,
        Jacobi = 1,
        ILU0 = 2,
        ILUT = 3,
        AMG = 4,
    };

    int max_iterations = 200;
    double tolerance = 1e-10;
    int restart = 30;
    PreconditionerKind preconditioner = PreconditionerKind::Jacobi;
    bool enable_scaling = false;
    double scaling_floor = 1e-12;
    double ilut_drop_tolerance = 1e-4;
    double ilut_fill_factor = 10.0;

    static IterativeSolverConfig defaults() { return {}; }
};

// Configuration of the runtime linear-solver stack.
struct LinearSolverStackConfig {
    std::vector<LinearSolverKind> order{LinearSolverKind::SparseLU};
    std::vector<LinearSolverKind> fallback_order;
    LinearSolverConfig direct_config;
    IterativeSolverConfig iterative_config;
    bool allow_fallback = true;
    bool auto_select = true;
    int size_threshold = 2000;
    int nnz_threshold = 200000;
    double diag_min_threshold = 1e-12;

    static LinearSolverStackConfig defaults() { return {}; }
};

// Turns a plain stack configuration into the robust one used for switching circuits and
// recovery: KLU first with direct and Krylov fallbacks, scaled ILUT-preconditioned Krylov
// solves and lower size thresholds. An order other than empty or {SparseLU} is left
// wholly alone unless force is set.
void harden_linear_solver_config(LinearSolverStackConfig& config, bool force);

}  // namespace tarvex::v1
