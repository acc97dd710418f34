/*
 * Records the exact compressed-column sparsity pattern of an Eigen sparse matrix and compares
 * later matrices against it. It also copies and bit-compares the stored values, so a factorisation
 * is reused only for an identical matrix. Every routine handles both compressed storage and
 * uncompressed storage (per-column counts with gaps after each column). The packed layout written
 * by assign is the one that matches and the value helpers walk in the same column order.
 */
#include "tarvex/solvers/linear/sparsity_pattern.hpp"

#include <algorithm>
#include <cstring>

namespace tarvex::v1 {

// Copies dimensions and structure into the reused vectors. column_starts ends up with cols + 1
// entries and row_indices holds only the live entries, so the record is packed even when the
// matrix is not.
void SparsityPattern::assign(const SparseMatrix& matrix) {
    rows = static_cast<int>(matrix.rows());
    cols = static_cast<int>(matrix.cols());
    const int* outer = matrix.outerIndexPtr();
    const int* inner = matrix.innerIndexPtr();
    if (matrix.isCompressed()) {
        column_starts.assign(outer, outer + cols + 1);
        // Compressed storage is already packed, so the live index range is copied directly from
        // outer[0] to outer[cols].
        row_indices.assign(inner + outer[0], inner + outer[cols]);
        return;
    }
    // Uncompressed storage keeps counts[j] live entries at outer[j], followed by slack. Example:
    // outer {0,4,8}, counts {2,3} copies inner[0..2) and inner[4..7), giving column_starts
    // {0,2,5}.
    const int* counts = matrix.innerNonZeroPtr();
    column_starts.resize(static_cast<std::size_t>(cols) + 1);
    column_starts[0] = 0;
    row_indices.clear();
    for (int j = 0; j < cols; ++j) {
        row_indices.insert(row_indices.end(), inner + outer[j], inner + outer[j] + counts[j]);
        column_starts[static_cast<std::size_t>(j) + 1] = static_cast<int>(row_indices.size());
    }
}

// Cheap size checks run first. Structure is then compared entry by entry against the packed
// record, so a different layout of the same pattern still matches.
bool SparsityPattern::matches(const SparseMatrix& matrix) const {
    // An empty column_starts means nothing has been recorded yet (or clear ran), so no matrix
    // matches. The nonzero count also lets the later std::equal calls read exactly
    // row_indices.size() entries.
    if (column_starts.empty() || matrix.rows() != rows || matrix.cols() != cols ||
        matrix.nonZeros() != static_cast<Eigen::Index>(row_indices.size())) {
        return false;
    }
    const int* outer = matrix.outerIndexPtr();
    const int* inner = matrix.innerIndexPtr();
    if (matrix.isCompressed()) {
        const int base = outer[0];
        // With a zero base the outer array must equal column_starts exactly, and the inner array
        // must equal row_indices.
        if (base == 0) {
            return std::equal(column_starts.begin(), column_starts.end(), outer) &&
                   std::equal(row_indices.begin(), row_indices.end(), inner);
        }
        // With a nonzero base each column start is shifted by the base before comparing, and row
        // indices are read from inner + base.
        for (int j = 0; j <= cols; ++j) {
            if (outer[j] - base != column_starts[static_cast<std::size_t>(j)]) {
                return false;
            }
        }
        return std::equal(row_indices.begin(), row_indices.end(), inner + base);
    }
    // Uncompressed storage is compared column by column, each column's live count against the
    // width recorded for that column, skipping the slack.
    const int* counts = matrix.innerNonZeroPtr();
    for (int j = 0; j < cols; ++j) {
        const int start = column_starts[static_cast<std::size_t>(j)];
        const int count = column_starts[static_cast<std::size_t>(j) + 1] - start;
        if (counts[j] != count ||
            !std::equal(inner + outer[j], inner + outer[j] + count, row_indices.begin() + start)) {
            return false;
        }
    }
    return true;
}

void SparsityPattern::clear() {
    rows = 0;
    cols = 0;
    column_starts.clear();
    row_indices.clear();
}

// Packs the live values in column order, the same order assign uses for row indices, so values[i]
// belongs to row_indices[i].
void copy_stored_values(const SparseMatrix& matrix, std::vector<double>& values) {
    values.resize(static_cast<std::size_t>(matrix.nonZeros()));
    const int* outer = matrix.outerIndexPtr();
    const double* stored = matrix.valuePtr();
    if (matrix.isCompressed()) {
        std::copy(stored + outer[0], stored + outer[matrix.cols()], values.begin());
        return;
    }
    const int* counts = matrix.innerNonZeroPtr();
    auto out = values.begin();
    for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
        out = std::copy(stored + outer[j], stored + outer[j] + counts[j], out);
    }
}

// Bitwise comparison means -0.0 and 0.0 differ, while a NaN equals a NaN with identical bits. A
// mismatch forces a new factorisation.
bool same_stored_values(const SparseMatrix& matrix, const std::vector<double>& values) {
    if (static_cast<std::size_t>(matrix.nonZeros()) != values.size()) {
        return false;
    }
    const int* outer = matrix.outerIndexPtr();
    const double* stored = matrix.valuePtr();
    const auto same = [](const double* a, const double* b, std::size_t count) {
        // The zero-count guard keeps memcmp from receiving the possibly null data pointer of an
        // empty vector, which is undefined even with a zero length.
        return count == 0 || std::memcmp(a, b, count * sizeof(double)) == 0;
    };
    if (matrix.isCompressed()) {
        return same(stored + outer[0], values.data(), values.size());
    }
    const int* counts = matrix.innerNonZeroPtr();
    const double* expected = values.data();
    for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
        const auto count = static_cast<std::size_t>(counts[j]);
        if (!same(stored + outer[j], expected, count)) {
            return false;
        }
        expected += count;
    }
    return true;
}

}  // namespace tarvex::v1
