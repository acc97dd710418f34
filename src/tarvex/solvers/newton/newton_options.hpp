#pragma once

#include "tarvex/solvers/newton/convergence_checker.hpp"

namespace tarvex::v1 {

// Settings of one Newton solver.
struct NewtonOptions {
    int max_iterations = 50;
    double initial_damping = 1.0;
    double min_damping = 0.01;
    bool auto_damping = true;
    bool track_history = true;
    bool check_per_variable = true;
    int num_nodes = 0;
    int num_branches = 0;
    ConvergenceChecker::Tolerances tolerances;
    bool enable_anderson = false;
    int anderson_depth = 5;
    double anderson_beta = 1.0;
    bool reuse_jacobian_pattern = true;
    bool enable_broyden = false;
    int broyden_max_size = 200;
    bool enable_newton_krylov = false;
    int krylov_max_iterations = 50;
    int krylov_restart = 30;
    double krylov_tolerance = 1e-6;
    double jfnk_epsilon = 1e-7;
    double jfnk_min_epsilon = 1e-12;
    double krylov_residual_cache_tolerance = -1.0;  // 0 or less disables the cache
    double max_voltage_step = 5.0;
    double max_current_step = 10.0;
    bool enable_limiting = false;
    bool enable_stall_detection = false;
    int stall_window = 10;
    double stall_threshold = 0.95;
    bool enable_trust_region = false;
    double trust_radius = 10.0;
    double trust_shrink = 0.5;
    double trust_expand = 1.5;
    double trust_min = 1e-6;
    double trust_max = 1e6;
    // Native only. Before a step is limited or scaled onto the trust region, the whole step
    // is tried, and taken when the residual there is converged: the safeguards hold back steps
    // that would overshoot, and one that lands on the solution overshoots nothing. Piecewise-
    // linear devices that keep their states make the step land there, however far it goes:
    // an inductor current cut by a switch moves its node by kilovolts in one step, which
    // steps of a few volts would take thousands of iterations to cover.
    bool take_solving_full_step = false;
};

}  // namespace tarvex::v1
