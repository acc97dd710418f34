/*
 * Adds a value to the leading diagonal of a sparse matrix and writes the result into a second
 * matrix, whose structure is the base's plus any diagonal entries the base lacks. apply first
 * compares the base against a saved copy of its structure. On a change, rebuild works out the
 * shifted structure and, for each base entry and each diagonal position, its index among the
 * shifted values. When the output matrix's structure differs from that plan, impose_structure
 * writes the plan in. After that only values are rewritten: zeroed, the base values added through
 * slots, and the value added through diagonal_slots.
 */
#include "tarvex/solvers/linear/diagonal_shift.hpp"

#include <algorithm>
#include <cstddef>

namespace tarvex::v1 {

namespace {

// Only a compressed matrix can match: its outer array then holds outerSize() + 1 column starts and
// its inner array exactly nonZeros() row indices, which are compared entry by entry.
bool same_structure(const SparseMatrix& matrix, const std::vector<int>& outer, const std::vector<int>& inner) {
    if (!matrix.isCompressed() || static_cast<std::size_t>(matrix.outerSize()) + 1 != outer.size() ||
        static_cast<std::size_t>(matrix.nonZeros()) != inner.size()) {
        return false;
    }
    return std::equal(outer.begin(), outer.end(), matrix.outerIndexPtr()) &&
           std::equal(inner.begin(), inner.end(), matrix.innerIndexPtr());
}

}  // namespace

void DiagonalShift::apply(const SparseMatrix& base, int rows, double value, SparseMatrix& shifted) {
    // rows is clipped into [0, min(rows, cols)]: for a 5x3 base and rows 10 the shift reaches
    // (0,0) to (2,2), and a negative rows shifts nothing.
    const int diagonal =
        static_cast<int>(std::clamp<Eigen::Index>(rows, 0, std::min(base.rows(), base.cols())));
    if (!base_matches(base, diagonal)) {
        rebuild(base, diagonal);
    }
    if (!shifted_matches(shifted)) {
        impose_structure(shifted);
    }
    double* values = shifted.valuePtr();
    // Zeroing first matters because a base diagonal entry and its diagonal slot are the same
    // index, so the base value and the shift both add there.
    std::fill(values, values + inner.size(), 0.0);
    const double* base_values = base.valuePtr();
    for (std::size_t k = 0; k < slots.size(); ++k) {
        values[slots[k]] += base_values[k];
    }
    for (const int slot : diagonal_slots) {
        values[slot] += value;
    }
}

bool DiagonalShift::base_matches(const SparseMatrix& base, int rows) const {
    return rows == shifted_rows && base.rows() == matrix_rows && base.cols() == matrix_cols &&
           same_structure(base, base_outer, base_inner);
}

void DiagonalShift::rebuild(const SparseMatrix& base, int rows) {
    shifted_rows = rows;
    matrix_rows = base.rows();
    matrix_cols = base.cols();
    const int* base_outer_index = base.outerIndexPtr();
    const int* base_inner_index = base.innerIndexPtr();
    const Eigen::Index cols = base.outerSize();
    base_outer.assign(base_outer_index, base_outer_index + cols + 1);
    base_inner.assign(base_inner_index, base_inner_index + base.nonZeros());

    outer.assign(1, 0);
    inner.clear();
    slots.assign(base_inner.size(), 0);
    diagonal_slots.assign(static_cast<std::size_t>(rows), 0);
    // In each column the diagonal is slotted in row order. With rows 2, a column 1 holding rows
    // {0, 3} becomes {0, 1, 3}, the diagonal being placed when row 3 is reached. A column holding
    // only {0} gets its diagonal appended after the loop.
    for (int col = 0; col < cols; ++col) {
        const bool wants_diagonal = col < rows;
        bool diagonal_placed = false;
        auto place_diagonal = [&] {
            diagonal_slots[col] = static_cast<int>(inner.size());
            inner.push_back(col);
            diagonal_placed = true;
        };
        for (int k = base_outer[col]; k < base_outer[col + 1]; ++k) {
            const int row = base_inner[k];
            if (wants_diagonal && !diagonal_placed) {
                if (row == col) {
                    diagonal_slots[col] = static_cast<int>(inner.size());
                    diagonal_placed = true;
                } else if (row > col) {
                    place_diagonal();
                }
            }
            slots[k] = static_cast<int>(inner.size());
            inner.push_back(row);
        }
        if (wants_diagonal && !diagonal_placed) {
            place_diagonal();
        }
        outer.push_back(static_cast<int>(inner.size()));
    }
}

bool DiagonalShift::shifted_matches(const SparseMatrix& shifted) const {
    return shifted.rows() == matrix_rows && shifted.cols() == matrix_cols && same_structure(shifted, outer, inner);
}

void DiagonalShift::impose_structure(SparseMatrix& shifted) const {
    // Storage already large enough from an earlier call is reused.
    shifted.resize(matrix_rows, matrix_cols);
    shifted.resizeNonZeros(static_cast<Eigen::Index>(inner.size()));
    std::copy(outer.begin(), outer.end(), shifted.outerIndexPtr());
    std::copy(inner.begin(), inner.end(), shifted.innerIndexPtr());
}

}  // namespace tarvex::v1
