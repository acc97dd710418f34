/*
 * Tests a Newton step row by row against a mixed tolerance: each tested row allows abstol +
 * reltol·|x|, and its error is |dx| divided by that. A shared helper walks the rows, giving the
 * voltage tolerances to the first num_nodes rows and the current tolerances to the next
 * num_branches. weighted_error keeps only the largest ratio. check_variables_into clears a table
 * and adds one entry per row, so its largest error equals weighted_error's result, and
 * check_variables fills a fresh table the same way.
 */
#include "tarvex/solvers/newton/convergence_checker.hpp"

#include <algorithm>
#include <cmath>

namespace tarvex::v1 {

namespace {

// Calls visit(row, is_voltage, abstol, reltol) for every tested row: node rows first, then
// branch rows, never past the end of the shorter vector.
template <typename Visit>
void for_each_tested_row(const ConvergenceChecker::Tolerances& tol, Eigen::Index length, int num_nodes,
                         int num_branches, Visit&& visit) {
    // Negative counts count as zero. With num_nodes = 5 and length 3, rows 0 to 2 are node rows
    // and no branch row is visited.
    const Eigen::Index nodes = std::min<Eigen::Index>(std::max(num_nodes, 0), length);
    // The sum is formed in Eigen::Index, so large counts cannot overflow int. With 2 nodes, 3
    // branches and length 4, rows 2 and 3 are branch rows.
    const Eigen::Index branch_end = std::min<Eigen::Index>(
        static_cast<Eigen::Index>(std::max(num_nodes, 0)) + std::max(num_branches, 0), length);
    for (Eigen::Index i = 0; i < nodes; ++i) {
        visit(i, true, tol.voltage_abstol, tol.voltage_reltol);
    }
    for (Eigen::Index i = nodes; i < branch_end; ++i) {
        visit(i, false, tol.current_abstol, tol.current_reltol);
    }
}

}  // namespace

double ConvergenceChecker::weighted_error(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, int num_nodes,
                                          int num_branches) const {
    // With no tested rows (zero counts or empty vectors) the result stays 0.0.
    double largest = 0.0;
    // The rows visited lie within both vectors.
    const double* xs = x.data();
    const double* steps = dx.data();
    for_each_tested_row(tolerances, std::min(x.size(), dx.size()), num_nodes, num_branches,
                        [&](Eigen::Index i, bool, double abstol, double reltol) {
                            // With x = 10 and dx = 0.005 on a node row, the tolerance is 1e-9 +
                            // 1e-3·10 ≈ 0.01, so the ratio is ≈ 0.5. A zero tolerance gives inf
                            // for a nonzero step and NaN for a zero one.
                            const double ratio = std::abs(steps[i]) / (abstol + reltol * std::abs(xs[i]));
                            if (ratio > largest) {
                                largest = ratio;
                            }
                        });
    return largest;
}

PerVariableConvergence ConvergenceChecker::check_variables(const Eigen::VectorXd& x, const Eigen::VectorXd& dx,
                                                           int num_nodes, int num_branches) const {
    PerVariableConvergence table;
    check_variables_into(x, dx, num_nodes, num_branches, table);
    return table;
}

void ConvergenceChecker::check_variables_into(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, int num_nodes,
                                              int num_branches, PerVariableConvergence& table) const {
    // Entries from an earlier call must not survive into this one.
    table.clear();
    // The rows visited lie within both vectors.
    const double* xs = x.data();
    const double* steps = dx.data();
    for_each_tested_row(tolerances, std::min(x.size(), dx.size()), num_nodes, num_branches,
                        [&](Eigen::Index i, bool is_voltage, double abstol, double reltol) {
                            VariableConvergence entry;
                            entry.index = static_cast<int>(i);
                            entry.value = xs[i];
                            entry.delta = steps[i];
                            entry.tolerance = abstol + reltol * std::abs(xs[i]);
                            entry.normalized_error = std::abs(steps[i]) / entry.tolerance;
                            // A NaN error compares false here, so that row is not converged.
                            entry.converged = entry.normalized_error <= 1.0;
                            entry.is_voltage = is_voltage;
                            table.add(entry);
                        });
}

}  // namespace tarvex::v1
