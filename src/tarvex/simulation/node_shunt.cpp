#include "tarvex/simulation/node_shunt.hpp"

#include <algorithm>

namespace tarvex::v1 {

void add_node_shunt_currents(Eigen::VectorXd& f, const Eigen::VectorXd& x, int num_nodes, double g) {
    for (int i = 0; i < num_nodes; ++i) {
        f[i] += g * x[i];
    }
}

void add_node_shunt_diagonals(SparseMatrix& J, int num_nodes, double g, std::vector<int>& missing) {
    J.makeCompressed();
    const int* outer = J.outerIndexPtr();
    const int* inner = J.innerIndexPtr();
    double* values = J.valuePtr();
    missing.clear();
    for (int i = 0; i < num_nodes; ++i) {
        const int* first = inner + outer[i];
        const int* last = inner + outer[i + 1];
        const int* slot = std::lower_bound(first, last, i);
        if (slot != last && *slot == i) {
            values[slot - inner] += g;
        } else {
            missing.push_back(i);
        }
    }
    if (missing.empty()) {
        return;
    }
    for (const int i : missing) {
        J.insert(i, i) = g;
    }
    J.makeCompressed();
}

}  // namespace tarvex::v1
