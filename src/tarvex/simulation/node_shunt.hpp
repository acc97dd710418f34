#pragma once

#include <vector>

#include <Eigen/Core>

#include "tarvex/solvers/sparse_matrix.hpp"

namespace tarvex::v1 {

// A conductance g from every node to ground, added to an assembled system: the first
// num_nodes rows only, never a branch-current row.

// f[i] += g * x[i].
void add_node_shunt_currents(Eigen::VectorXd& f, const Eigen::VectorXd& x, int num_nodes, double g);
// J(i, i) += g. A node whose diagonal is structurally absent gains one (listed in missing,
// which the caller keeps to reuse its storage); the matrix then no longer has the
// circuit's pattern, so its next assembly rebuilds it.
void add_node_shunt_diagonals(SparseMatrix& J, int num_nodes, double g, std::vector<int>& missing);

}  // namespace tarvex::v1
