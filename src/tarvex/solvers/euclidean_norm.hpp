#pragma once

#include <cmath>
#include <limits>

#include <Eigen/Core>

namespace tarvex::v1 {

// The Euclidean norm of v for any finite entries. The plain sum of squares overflows once an
// entry passes about 1.3e154 (and underflows below 1.5e-154), though the norm itself fits in
// a double; there the sum is taken over the entries scaled down (or up) first. Elsewhere it
// is the plain sum's square root, bit for bit.
template <typename Derived>
double euclidean_norm(const Eigen::MatrixBase<Derived>& v) {
    const double squares = v.squaredNorm();
    if (squares >= std::numeric_limits<double>::min() && squares <= std::numeric_limits<double>::max()) {
        return std::sqrt(squares);
    }
    if (std::isnan(squares) || v.size() == 0) {
        return squares;
    }
    if (squares == 0.0 && v.cwiseAbs().maxCoeff() == 0.0) {
        return 0.0;
    }
    return v.stableNorm();
}

}  // namespace tarvex::v1
