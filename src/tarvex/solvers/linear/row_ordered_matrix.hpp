#pragma once

#include <vector>

#include "tarvex/solvers/linear/sparse_matrix.hpp"
#include "tarvex/solvers/linear/sparsity_pattern.hpp"

namespace tarvex::v1 {

// The stored entries of a SparseMatrix regrouped by rows, each row in column order. A
// product taken row by row adds each row's terms in the order a product by columns does,
// to the same bits, but writes each result once instead of scattering into it.
struct RowOrderedMatrix {
    int rows = 0;
    int cols = 0;
    std::vector<int> row_starts;  // rows + 1 entries
    std::vector<int> columns;
    std::vector<double> values;

    // Copies the matrix, compressed or not, reusing the vectors' storage; a matrix of the
    // pattern copied last only has its values placed.
    void assign(const SparseMatrix& matrix);
    // The pattern of the matrix copied last (empty before the first).
    const SparsityPattern& source_pattern() const { return pattern; }

private:
    std::vector<int> fill_positions;
    SparsityPattern pattern;            // of the matrix the rows were laid out for
    std::vector<int> entry_positions;  // per stored entry, column by column: its place in values
};

}  // namespace tarvex::v1
