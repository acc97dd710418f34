#pragma once

#include <cstdint>

#include <Eigen/SparseCore>

namespace tarvex::v1 {

// Multiply-xor mixing with the 64-bit FNV prime. The start value is not the FNV-1a offset
// basis (it has one digit fewer); signatures and keys recorded elsewhere depend on it.
inline constexpr std::uint64_t segment_hash_start = 1469598103934665603ULL;
inline constexpr std::uint64_t segment_hash_prime = 1099511628211ULL;

inline std::uint64_t segment_hash_mix(std::uint64_t h, std::uint64_t v) { return (h ^ v) * segment_hash_prime; }
// Signed values are sign-extended first.
inline std::uint64_t segment_hash_mix(std::uint64_t h, std::int64_t v) {
    return segment_hash_mix(h, static_cast<std::uint64_t>(v));
}

// Dimensions, pattern and exact values of a matrix (zeros of either sign hash alike): two
// matrices hash alike only when they are bit-identical up to the sign of zeros.
std::uint64_t hash_sparse_matrix(const Eigen::SparseMatrix<double, Eigen::ColMajor, int>& matrix);

}  // namespace tarvex::v1
