/*
 * Hashes a column-major sparse matrix by mixing its rows, columns and stored-entry count, then
 * each stored entry in column order as row plus one, column plus one and its value's bits.
 */
#include "tarvex/simulation/segment/segment_hashing.hpp"

#include <bit>

namespace tarvex::v1 {

std::uint64_t hash_sparse_matrix(const Eigen::SparseMatrix<double, Eigen::ColMajor, int>& matrix) {
    using Matrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
    std::uint64_t h = segment_hash_start;
    h = segment_hash_mix(h, static_cast<std::int64_t>(matrix.rows()));
    h = segment_hash_mix(h, static_cast<std::int64_t>(matrix.cols()));
    // The count is truncated to 32 bits, then sign-extended by the signed mix.
    h = segment_hash_mix(h, static_cast<std::int64_t>(static_cast<std::int32_t>(matrix.nonZeros())));
    for (Eigen::Index j = 0; j < matrix.outerSize(); ++j) {
        for (Matrix::InnerIterator it(matrix, j); it; ++it) {
            const double v = it.value();
            h = segment_hash_mix(h, static_cast<std::int64_t>(it.row()) + 1);
            h = segment_hash_mix(h, static_cast<std::int64_t>(j) + 1);
            // Both signed zeros mix as 0. Explicitly stored zeros still mix their positions.
            h = segment_hash_mix(h, v == 0.0 ? std::uint64_t{0} : std::bit_cast<std::uint64_t>(v));
        }
    }
    return h;
}

}  // namespace tarvex::v1
