#pragma once

#include <Eigen/Core>

#include <cmath>
#include <vector>

#include "tarvex/solvers/linear/sparse_matrix.hpp"

namespace tarvex::v1::testing {

// 5-point Laplacian of a grid x grid mesh plus shift on the diagonal: symmetric positive
// definite with eigenvalues in (shift, shift + 8).
inline SparseMatrix shifted_laplacian(int grid, double shift) {
    const int n = grid * grid;
    std::vector<Eigen::Triplet<double>> entries;
    for (int r = 0; r < grid; ++r) {
        for (int c = 0; c < grid; ++c) {
            const int i = r * grid + c;
            entries.emplace_back(i, i, 4.0 + shift);
            if (r > 0) entries.emplace_back(i, i - grid, -1.0);
            if (r + 1 < grid) entries.emplace_back(i, i + grid, -1.0);
            if (c > 0) entries.emplace_back(i, i - 1, -1.0);
            if (c + 1 < grid) entries.emplace_back(i, i + 1, -1.0);
        }
    }
    SparseMatrix a(n, n);
    a.setFromTriplets(entries.begin(), entries.end());
    return a;
}

inline SparseMatrix from_triplets(int n, const std::vector<Eigen::Triplet<double>>& entries) {
    SparseMatrix a(n, n);
    a.setFromTriplets(entries.begin(), entries.end());
    return a;
}

// The Jacobian of buck cells side by side at a backward-Euler step of 1 us: per cell a 48 V
// source (its branch row has no diagonal entry), a switch of conductance g_switch from it to
// the switch node, an off diode there, 22 uH to the output and 47 uF with 2.4 Ohm at the
// output; 5 unknowns a cell (in, sw, out, the source's and the inductor's currents).
inline SparseMatrix buck_cells_jacobian(int cells, double g_switch) {
    std::vector<Eigen::Triplet<double>> t;
    for (int k = 0; k < cells; ++k) {
        const int in = 5 * k, sw = in + 1, out = in + 2, source = in + 3, inductor = in + 4;
        t.insert(t.end(), {{in, source, 1.0}, {source, in, 1.0}});
        t.insert(t.end(), {{in, in, g_switch}, {sw, sw, g_switch}, {in, sw, -g_switch}, {sw, in, -g_switch}});
        t.emplace_back(sw, sw, 1e-9);
        t.insert(t.end(), {{sw, inductor, 1.0}, {out, inductor, -1.0}, {inductor, sw, 1.0}, {inductor, out, -1.0},
                           {inductor, inductor, -22e-6 / 1e-6}});
        t.emplace_back(out, out, 47e-6 / 1e-6 + 1.0 / 2.4);
    }
    return from_triplets(5 * cells, t);
}

// A matrix beside what a factorisation cache must tell it from: other values on its
// pattern, an added entry (another pattern), and its pattern all zero (singular).
struct MatrixVariants {
    SparseMatrix base;
    SparseMatrix doubled;
    SparseMatrix other_pattern;
    SparseMatrix zeroed;
};

inline MatrixVariants matrix_variants(const SparseMatrix& a) {
    MatrixVariants v{a, a * 2.0, a, a};
    v.other_pattern.coeffRef(a.rows() - 1, 0) = 0.25;
    v.other_pattern.makeCompressed();
    v.zeroed.coeffs().setZero();
    return v;
}

// A smooth, sign-changing vector to solve for.
inline Eigen::VectorXd known_solution(Eigen::Index n) {
    Eigen::VectorXd x(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        x(i) = 1.0 + std::sin(0.37 * static_cast<double>(i));
    }
    return x;
}

inline double relative_error(const Eigen::VectorXd& x, const Eigen::VectorXd& expected) {
    return (x - expected).norm() / expected.norm();
}

}  // namespace tarvex::v1::testing
