#include "tarvex/solvers/linear/row_ordered_matrix.hpp"

namespace tarvex::v1 {

void RowOrderedMatrix::assign(const SparseMatrix& matrix) {
    rows = static_cast<int>(matrix.rows());
    cols = static_cast<int>(matrix.cols());
    row_starts.assign(static_cast<std::size_t>(rows) + 1, 0);
    for (int j = 0; j < cols; ++j) {
        for (SparseMatrix::InnerIterator it(matrix, j); it; ++it) {
            ++row_starts[static_cast<std::size_t>(it.row()) + 1];
        }
    }
    for (int i = 0; i < rows; ++i) {
        row_starts[i + 1] += row_starts[i];
    }
    const auto entries = static_cast<std::size_t>(row_starts[rows]);
    columns.resize(entries);
    values.resize(entries);
    // Filled column by column, so that each row lists its columns in increasing order.
    std::vector<int>& next = fill_positions;
    next.assign(row_starts.begin(), row_starts.end() - 1);
    for (int j = 0; j < cols; ++j) {
        for (SparseMatrix::InnerIterator it(matrix, j); it; ++it) {
            const int k = next[static_cast<std::size_t>(it.row())]++;
            columns[k] = j;
            values[k] = it.value();
        }
    }
}

}  // namespace tarvex::v1
