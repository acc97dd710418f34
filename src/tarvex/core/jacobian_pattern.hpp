#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/SparseCore>

namespace tarvex::v1 {

// Remembers the triplet positions of the last Jacobian and where each one lands in
// the compressed matrix. While a later assembly emits the same positions into a
// matrix that still has that structure, the values are scattered straight into J:
// no allocation, and the structure a factorization analysed stays valid. Any other
// case rebuilds J from the triplets and remembers the new positions.
class JacobianPattern {
public:
    using Triplet = Eigen::Triplet<double, int>;
    using Matrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

    // J becomes the n × n matrix of the triplets, duplicates summed in triplet order.
    void fill(Matrix& J, int n, const std::vector<Triplet>& triplets);

    // True when J still has the structure last built for an n × n system, so that an
    // assembly emitting the remembered positions may add its values straight into the slots.
    bool holds_structure_of(const Matrix& J, int n) const;
    std::size_t count() const { return rows.size(); }
    const int* row_data() const { return rows.data(); }
    const int* col_data() const { return cols.data(); }
    const int* slot_data() const { return slots.data(); }
    // Counts the structures built: while it stands, every matrix filled since has the one
    // the count was read at.
    std::uint64_t generation() const { return rebuilds; }

private:
    bool matches(const Matrix& J, int n, const std::vector<Triplet>& triplets) const;
    void rebuild(Matrix& J, int n, const std::vector<Triplet>& triplets);

    int size = -1;
    std::vector<int> rows;
    std::vector<int> cols;
    std::vector<int> slots;  // index into J's value array, per triplet
    std::vector<int> outer;  // structure of the matrix last built
    std::vector<int> inner;
    std::uint64_t rebuilds = 0;
};

}  // namespace tarvex::v1
