#pragma once

#include <vector>

#include "tarvex/solvers/linear/sparse_matrix.hpp"

namespace tarvex::v1 {

// Writes a Jacobian plus a value on its leading diagonal entries into another matrix,
// creating the diagonal entries the pattern lacks. The shifted matrix keeps one structure
// for as long as the unshifted one does, whatever the value (0 included), so a linear
// solver can reuse its analysis; and while both structures stay the same nothing is
// allocated.
class DiagonalShift {
public:
    // shifted := base + value on (i, i) for every i < rows (clipped to the matrix). base
    // must be compressed.
    void apply(const SparseMatrix& base, int rows, double value, SparseMatrix& shifted);

private:
    bool base_matches(const SparseMatrix& base, int rows) const;
    void rebuild(const SparseMatrix& base, int rows);
    bool shifted_matches(const SparseMatrix& shifted) const;
    void impose_structure(SparseMatrix& shifted) const;

    int shifted_rows = -1;
    Eigen::Index matrix_rows = 0;
    Eigen::Index matrix_cols = 0;
    std::vector<int> base_outer;
    std::vector<int> base_inner;
    std::vector<int> outer;  // structure of the shifted matrix
    std::vector<int> inner;
    std::vector<int> slots;           // per base entry, its index in the shifted values
    std::vector<int> diagonal_slots;  // per shifted row, the index of its diagonal entry
};

}  // namespace tarvex::v1
