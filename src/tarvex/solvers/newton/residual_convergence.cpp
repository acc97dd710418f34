#include "tarvex/solvers/newton/residual_convergence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvex::v1 {

namespace {

// The test once scratch holds the row terms (empty: every row is measured).
bool rows_converged(const Eigen::VectorXd& f, const Eigen::VectorXd& scratch, double tolerance, ResidualNorm norm) {
    const Eigen::Index n = f.size();
    const bool has_terms = scratch.size() == 2 * n;
    constexpr double eps = std::numeric_limits<double>::epsilon();
    double largest = 0.0;
    double squares = 0.0;
    const double* rows = f.data();
    const double* magnitudes = scratch.data();
    const double* sums = scratch.data() + (has_terms ? n : 0);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double magnitude = std::abs(rows[i]);
        // A row that is not finite fails the test whatever the rows after it hold: its
        // round-off floor would be infinite too.
        if (!std::isfinite(magnitude)) {
            return false;
        }
        if (has_terms) {
            const double terms = magnitudes[i] + std::abs(sums[i] - rows[i]);
            if (magnitude <= residual_roundoff_multiple * eps * terms) {
                continue;
            }
        }
        largest = std::max(largest, magnitude);
        squares += magnitude * magnitude;
    }
    const double measured = norm == ResidualNorm::Largest ? largest : std::sqrt(squares);
    return measured < tolerance;
}

// Per row: the sum of |J_ij x_j| in the head, the signed sum of J_ij x_j in the tail,
// summed column by column as a sparse product sums them.
void accumulate_row_terms(const SparseMatrix& J, const Eigen::VectorXd& x, Eigen::VectorXd& scratch) {
    const Eigen::Index n = J.rows();
    scratch.setZero(2 * n);
    double* magnitudes = scratch.data();
    double* sums = scratch.data() + n;
    if (J.isCompressed()) {
        const int* starts = J.outerIndexPtr();
        const int* rows = J.innerIndexPtr();
        const double* values = J.valuePtr();
        for (Eigen::Index j = 0; j < J.outerSize(); ++j) {
            const double xj = x[j];
            for (int k = starts[j]; k < starts[j + 1]; ++k) {
                const double term = values[k] * xj;
                magnitudes[rows[k]] += std::abs(term);
                sums[rows[k]] += term;
            }
        }
        return;
    }
    for (Eigen::Index j = 0; j < J.outerSize(); ++j) {
        for (SparseMatrix::InnerIterator it(J, j); it; ++it) {
            const double term = it.value() * x[j];
            magnitudes[it.row()] += std::abs(term);
            sums[it.row()] += term;
        }
    }
}

}  // namespace

bool residual_converged(const Eigen::VectorXd& f, const SparseMatrix& J, const Eigen::VectorXd& x, double tolerance,
                        ResidualNorm norm, Eigen::VectorXd& scratch) {
    const Eigen::Index n = f.size();
    // A row below the tolerance passes the largest-row test whether or not its round-off
    // floor covers it: the rows' terms are needed only when some row is not below it.
    if (norm == ResidualNorm::Largest) {
        bool finite = true;
        bool all_below = true;
        for (const double row : f) {
            const double magnitude = std::abs(row);
            finite &= std::isfinite(magnitude);
            all_below &= magnitude < tolerance;
        }
        if (!finite) {
            return false;
        }
        if (all_below) {
            // sized as for the terms, so that a later call that needs them allocates nothing
            if (n > 0 && J.rows() == n && J.cols() == x.size() && scratch.size() != 2 * n) {
                scratch.resize(2 * n);
            }
            // the largest measured row is at least 0: below a tolerance of 0 or less nothing is
            return 0.0 < tolerance;
        }
    }
    if (n > 0 && J.rows() == n && J.cols() == x.size()) {
        accumulate_row_terms(J, x, scratch);
    } else {
        scratch.resize(0);
    }
    return rows_converged(f, scratch, tolerance, norm);
}

bool residual_at_roundoff(const Eigen::VectorXd& f, const SparseMatrix& J, const Eigen::VectorXd& x,
                          Eigen::VectorXd& scratch) {
    // Past every floor no row is left to measure, and nothing measured is below any positive
    // tolerance; a row that is not finite fails.
    return residual_converged(f, J, x, std::numeric_limits<double>::denorm_min(), ResidualNorm::Largest, scratch);
}

void affine_residual(const SparseMatrix& J, const Eigen::VectorXd& x, const Eigen::VectorXd& rhs, Eigen::VectorXd& f,
                     Eigen::VectorXd& scratch) {
    const Eigen::Index n = J.rows();
    accumulate_row_terms(J, x, scratch);
    f = scratch.tail(n) - rhs;
}

bool affine_residual_converged(const Eigen::VectorXd& f, const Eigen::VectorXd& scratch, double tolerance,
                               ResidualNorm norm) {
    return rows_converged(f, scratch, tolerance, norm);
}

namespace {

// row_sums, when given, takes (J x)_i for every row.
template <bool keep_sums>
AffineResidualCheck checked_affine_residual(const RowOrderedMatrix& J, const Eigen::VectorXd& x,
                                            const Eigen::VectorXd& rhs, double tolerance, ResidualNorm norm,
                                            double* row_sums) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    AffineResidualCheck check;
    if (x.size() != J.cols || rhs.size() != J.rows) {
        // No residual of this system: the caller declines as for one that is not finite.
        check.finite = false;
        return check;
    }
    const int n = J.rows;
    const int* starts = J.row_starts.data();
    const int* columns = J.columns.data();
    const double* values = J.values.data();
    const double* state = x.data();
    const double* right = rhs.data();
    double measured_largest = 0.0;
    double squares = 0.0;
    for (int i = 0; i < n; ++i) {
        double magnitudes = 0.0;
        double sum = 0.0;
        for (int k = starts[i]; k < starts[i + 1]; ++k) {
            const double term = values[k] * state[columns[k]];
            magnitudes += std::abs(term);
            sum += term;
        }
        if constexpr (keep_sums) {
            row_sums[i] = sum;
        }
        const double f = sum - right[i];
        const double magnitude = std::abs(f);
        check.finite &= std::isfinite(f);
        check.largest = std::max(check.largest, magnitude);
        const double terms = magnitudes + std::abs(sum - f);
        if (magnitude <= residual_roundoff_multiple * eps * terms) {
            continue;
        }
        measured_largest = std::max(measured_largest, magnitude);
        squares += magnitude * magnitude;
    }
    const double measured = norm == ResidualNorm::Largest ? measured_largest : std::sqrt(squares);
    // A row that is not finite fails the test, as above.
    check.converged = check.finite && measured < tolerance;
    return check;
}

// The same check for the largest row, which needs a row's round-off floor only where the row
// is not already below the tolerance: the sizes of the terms are summed for those rows only,
// in the same order.
template <bool keep_sums>
AffineResidualCheck checked_largest_row(const RowOrderedMatrix& J, const Eigen::VectorXd& x,
                                        const Eigen::VectorXd& rhs, double tolerance, double* row_sums) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    const int n = J.rows;
    const int* starts = J.row_starts.data();
    const int* columns = J.columns.data();
    const double* values = J.values.data();
    const double* state = x.data();
    const double* right = rhs.data();
    bool finite = true;
    bool measured_below = true;
    double largest = 0.0;
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int k = starts[i]; k < starts[i + 1]; ++k) {
            sum += values[k] * state[columns[k]];
        }
        if constexpr (keep_sums) {
            row_sums[i] = sum;
        }
        const double f = sum - right[i];
        const double magnitude = std::abs(f);
        finite &= std::isfinite(f);
        largest = std::max(largest, magnitude);
        if (magnitude < tolerance) {
            continue;
        }
        double magnitudes = 0.0;
        for (int k = starts[i]; k < starts[i + 1]; ++k) {
            magnitudes += std::abs(values[k] * state[columns[k]]);
        }
        const double terms = magnitudes + std::abs(sum - f);
        measured_below &= magnitude <= residual_roundoff_multiple * eps * terms;
    }
    AffineResidualCheck check;
    check.finite = finite;
    check.largest = largest;
    // A row that is not finite fails, as in the full check; the largest measured row is at
    // least 0: below a tolerance of 0 or less nothing is.
    check.converged = finite && measured_below && 0.0 < tolerance;
    return check;
}

}  // namespace

AffineResidualCheck check_affine_residual(const RowOrderedMatrix& J, const Eigen::VectorXd& x,
                                          const Eigen::VectorXd& rhs, double tolerance, ResidualNorm norm) {
    if (norm == ResidualNorm::Largest && x.size() == J.cols && rhs.size() == J.rows) {
        return checked_largest_row<false>(J, x, rhs, tolerance, nullptr);
    }
    return checked_affine_residual<false>(J, x, rhs, tolerance, norm, nullptr);
}

AffineResidualCheck check_affine_residual(const RowOrderedMatrix& J, const Eigen::VectorXd& x,
                                          const Eigen::VectorXd& rhs, double tolerance, ResidualNorm norm,
                                          Eigen::VectorXd& row_sums) {
    if (x.size() != J.cols || rhs.size() != J.rows) {
        row_sums.resize(0);
        return checked_affine_residual<false>(J, x, rhs, tolerance, norm, nullptr);
    }
    if (row_sums.size() != J.rows) {
        row_sums.resize(J.rows);
    }
    if (norm == ResidualNorm::Largest) {
        return checked_largest_row<true>(J, x, rhs, tolerance, row_sums.data());
    }
    return checked_affine_residual<true>(J, x, rhs, tolerance, norm, row_sums.data());
}

}  // namespace tarvex::v1
