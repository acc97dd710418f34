#pragma once

#include <Eigen/Core>

#include "tarvex/solvers/newton/per_variable_convergence.hpp"

namespace tarvex::v1 {

// Step tests of a Newton solve: node rows use the voltage tolerances, branch rows the
// current tolerances. Rows past the shorter of x and dx are not examined.
class ConvergenceChecker {
public:
    struct Tolerances {
        double voltage_abstol = 1e-9;
        double voltage_reltol = 1e-3;
        double current_abstol = 1e-12;
        double current_reltol = 1e-3;
        double residual_tol = 1e-9;

        static Tolerances defaults() { return {}; }
    };

    ConvergenceChecker() = default;
    explicit ConvergenceChecker(const Tolerances& tolerances) : tolerances(tolerances) {}

    // Largest |dx| / tolerance over the tested rows; a NaN ratio does not raise it.
    double weighted_error(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, int num_nodes,
                          int num_branches) const;
    PerVariableConvergence check_variables(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, int num_nodes,
                                           int num_branches) const;
    // The same table written over `table`, reusing its storage.
    void check_variables_into(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, int num_nodes, int num_branches,
                              PerVariableConvergence& table) const;

    Tolerances tolerances;
};

}  // namespace tarvex::v1
