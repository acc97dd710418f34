/*
 * Builds the row-ordered copy by counting entries per row, prefix-summing into row_starts, then
 * placing each column's entries at its row's next free slot. entry_positions remembers every slot,
 * so a later matrix of the same pattern is refilled in one pass.
 */
#include "tarvex/solvers/linear/row_ordered_matrix.hpp"

namespace tarvex::v1 {

void RowOrderedMatrix::assign(const SparseMatrix& matrix) {
    // The same pattern means the column walk visits entries in the same sequence as when
    // entry_positions was built.
    if (pattern.matches(matrix)) {
        std::size_t entry = 0;
        for (int j = 0; j < cols; ++j) {
            for (SparseMatrix::InnerIterator it(matrix, j); it; ++it) {
                values[static_cast<std::size_t>(entry_positions[entry++])] = it.value();
            }
        }
        return;
    }
    rows = static_cast<int>(matrix.rows());
    cols = static_cast<int>(matrix.cols());
    row_starts.assign(static_cast<std::size_t>(rows) + 1, 0);
    for (int j = 0; j < cols; ++j) {
        for (SparseMatrix::InnerIterator it(matrix, j); it; ++it) {
            // Counting into row + 1 lets the running sum below turn counts into starts: counts {2,
            // 1} become starts {0, 2, 3}.
            ++row_starts[static_cast<std::size_t>(it.row()) + 1];
        }
    }
    for (int i = 0; i < rows; ++i) {
        row_starts[i + 1] += row_starts[i];
    }
    const auto entries = static_cast<std::size_t>(row_starts[rows]);
    columns.resize(entries);
    values.resize(entries);
    entry_positions.resize(entries);
    // Filled column by column, so that each row lists its columns in increasing order.
    std::vector<int>& next = fill_positions;
    next.assign(row_starts.begin(), row_starts.end() - 1);
    std::size_t entry = 0;
    for (int j = 0; j < cols; ++j) {
        for (SparseMatrix::InnerIterator it(matrix, j); it; ++it) {
            const int k = next[static_cast<std::size_t>(it.row())]++;
            columns[k] = j;
            values[k] = it.value();
            entry_positions[entry++] = k;
        }
    }
    pattern.assign(matrix);
}

}  // namespace tarvex::v1
