#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tarvex/solvers/dc/dc_convergence_solver.hpp"

namespace tarvex::v1::dc_fixtures {

using DCSolver = DCConvergenceSolver<RuntimeLinearSolver>;
using DCNewton = NewtonRaphsonSolver<RuntimeLinearSolver>;

inline NewtonOptions counted_options(int n, int m) {
    NewtonOptions options;
    options.num_nodes = n;
    options.num_branches = m;
    return options;
}

// Every start vector a system was evaluated at first in a Newton solve. A system whose
// residual is NaN ends each solve at its first evaluation, so it sees exactly one start
// vector per solve.
struct StartVectors {
    std::vector<Eigen::VectorXd> points;
};

inline NewtonSystemFunction never_converging(int size, std::shared_ptr<StartVectors> seen = nullptr) {
    return [size, seen](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
        if (seen) {
            seen->points.push_back(x);
        }
        f = Eigen::VectorXd::Constant(size, std::numeric_limits<double>::quiet_NaN());
        J.resize(size, size);
        J.setIdentity();
    };
}

}  // namespace tarvex::v1::dc_fixtures
