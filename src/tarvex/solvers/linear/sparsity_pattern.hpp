#pragma once

#include <vector>

#include "tarvex/solvers/linear/sparse_matrix.hpp"

namespace tarvex::v1 {

// The full compressed-column pattern of a matrix: what a symbolic analysis or a KLU
// factorisation was computed for. A factorisation may reuse an analysis only while the
// new matrix has exactly this pattern; a sampled hash cannot prove that.
struct SparsityPattern {
    int rows = 0;
    int cols = 0;
    std::vector<int> column_starts;  // cols + 1 entries once recorded, empty before
    std::vector<int> row_indices;

    // Records the pattern of the matrix, compressed or not; reuses the vectors' storage.
    void assign(const SparseMatrix& matrix);
    // True when a pattern was recorded and the matrix has exactly that pattern.
    bool matches(const SparseMatrix& matrix) const;
    void clear();
    int non_zeros() const { return static_cast<int>(row_indices.size()); }
};

// Copies the stored values column by column into values (sized to the number of stored
// entries), also for an uncompressed matrix.
void copy_stored_values(const SparseMatrix& matrix, std::vector<double>& values);
// True when the stored values, column by column, are bit for bit those in values: a
// factorisation of values is then one of the matrix (given its pattern).
bool same_stored_values(const SparseMatrix& matrix, const std::vector<double>& values);

}  // namespace tarvex::v1
