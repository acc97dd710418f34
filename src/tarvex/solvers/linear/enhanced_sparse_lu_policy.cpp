/*
 * Wraps SparseLUPolicy with a pattern hash so that symbolic analysis reruns only when the settings
 * ask for it or the pattern appears changed. analyze and factorize both go through analyzed_for,
 * which tests the stored signature before the inner policy's exact comparison. analyze_pattern
 * refreshes the analysis, the signature and the analysis count together, so the three stay in
 * step.
 */
#include "tarvex/solvers/linear/enhanced_sparse_lu_policy.hpp"

#include <algorithm>

namespace tarvex::v1 {

EnhancedSparseLUPolicy::EnhancedSparseLUPolicy(const LinearSolverConfig& config) : settings(config) {}

void EnhancedSparseLUPolicy::set_config(const LinearSolverConfig& config) {
    settings = config;
    lu.forget_pivots();
}

std::uint64_t EnhancedSparseLUPolicy::pattern_signature(const SparseMatrix& matrix) {
    const auto rows = static_cast<std::uint64_t>(matrix.rows());
    const auto cols = static_cast<std::uint64_t>(matrix.cols());
    const Eigen::Index stored = matrix.nonZeros();
    std::uint64_t s = rows ^ (cols << 16);
    s ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(stored)) << 32;
    // Column starts of the compressed form; an uncompressed matrix gets them summed from
    // its per-column counts so both forms of one pattern hash alike.
    const int* outer = matrix.outerIndexPtr();
    const int* counts = matrix.innerNonZeroPtr();
    std::int64_t start = 0;
    // The loop runs to cols inclusive so the total entry count is mixed in too; each start is
    // shifted by j % 48 to spread its bits.
    for (Eigen::Index j = 0; j <= matrix.cols(); ++j) {
        if (counts == nullptr) {
            start = outer[j] - outer[0];
        }
        s ^= static_cast<std::uint64_t>(start) << (j % 48);
        if (counts != nullptr && j < matrix.cols()) {
            start += counts[j];
        }
    }
    // With 250 stored entries the stride is 2 and 125 row indices are hashed; with fewer than 200
    // the stride is 1 and every row index is hashed.
    const Eigen::Index stride = std::max<Eigen::Index>(stored / 100, 1);
    // k counts stored entries in column order; in an uncompressed matrix the column of
    // entry k is tracked as k grows
    Eigen::Index column = 0;
    Eigen::Index before = 0;
    for (Eigen::Index k = 0; k < stored; k += stride) {
        Eigen::Index slot = outer[0] + k;
        if (counts != nullptr) {
            // k only grows, so the column search resumes where the previous sample left it instead
            // of starting over.
            while (before + counts[column] <= k) {
                before += counts[column];
                ++column;
            }
            slot = outer[column] + (k - before);
        }
        const auto index = static_cast<std::int64_t>(matrix.innerIndexPtr()[slot]);
        s ^= static_cast<std::uint64_t>(index) << ((k / stride) % 48);
    }
    return s;
}

bool EnhancedSparseLUPolicy::analyzed_for(const SparseMatrix& matrix) const {
    // The signature comparison runs first as a cheap filter; only a match pays for the inner
    // policy's exact pattern check.
    return lu.analyzed && pattern_signature(matrix) == signature && lu.analyzed_for(matrix);
}

void EnhancedSparseLUPolicy::analyze_pattern(const SparseMatrix& matrix) {
    lu.reanalyze(matrix);
    signature = pattern_signature(matrix);
    ++analyses;
}

bool EnhancedSparseLUPolicy::analyze(const SparseMatrix& matrix) {
    if (!(settings.detect_pattern_change && analyzed_for(matrix))) {
        analyze_pattern(matrix);
    }
    return true;
}

bool EnhancedSparseLUPolicy::holds_factorization_of(const SparseMatrix& matrix) const {
    // With neither reuse nor detection, factorize always reanalyses, so no held factorisation
    // would be kept.
    const bool always_analyze = !settings.reuse_symbolic && !settings.detect_pattern_change;
    return !always_analyze && pattern_signature(matrix) == signature && lu.holds_factorization_of(matrix);
}

bool EnhancedSparseLUPolicy::factorize(const SparseMatrix& matrix) {
    const bool always_analyze = !settings.reuse_symbolic && !settings.detect_pattern_change;
    if (always_analyze || !analyzed_for(matrix)) {
        analyze_pattern(matrix);
    }
    return lu.factorize(matrix);
}

}  // namespace tarvex::v1
