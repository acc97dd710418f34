#pragma once

#include <Eigen/SparseCore>

namespace tarvex::v1 {

// The Jacobian and every matrix of the solvers: compressed columns of doubles, int indices.
using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

}  // namespace tarvex::v1
