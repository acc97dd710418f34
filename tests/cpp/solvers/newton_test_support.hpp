#pragma once

#include <functional>
#include <optional>
#include <string>

#include <Eigen/Dense>

#include "tarvex/solvers/linear/linear_solve_result.hpp"
#include "tarvex/solvers/newton/newton_solver_impl.hpp"
#include "tarvex/solvers/linear/sparse_matrix.hpp"

namespace tarvex::v1::newton_fixtures {

// A dense-LU stand-in for the runtime linear-solver stack: it offers reset_selection and
// can be told to fail its analysis or its solves.
struct MockRuntimePolicy {
    bool analyze_result = true;
    std::optional<std::string> solve_error;
    int reset_calls = 0;
    std::optional<bool> last_prefer_iterative;
    int analyze_calls = 0;
    int factorize_calls = 0;
    int solve_calls = 0;
    Eigen::FullPivLU<Eigen::MatrixXd> lu;

    void reset_selection(bool prefer_iterative) {
        ++reset_calls;
        last_prefer_iterative = prefer_iterative;
    }
    bool analyze(const SparseMatrix&) {
        ++analyze_calls;
        return analyze_result;
    }
    bool factorize(const SparseMatrix& matrix) {
        ++factorize_calls;
        lu.compute(Eigen::MatrixXd(matrix));
        return lu.isInvertible();
    }
    LinearSolveResult solve(const Eigen::VectorXd& rhs) {
        ++solve_calls;
        if (solve_error) {
            return LinearSolveResult::failure(*solve_error);
        }
        return LinearSolveResult::success(lu.solve(rhs));
    }
};

// A policy that ignores the Jacobian it is handed and computes the step with its own
// function, for driving paths where the assembled Jacobian or the step is deliberately bad.
struct ScriptedSolvePolicy {
    std::function<Eigen::VectorXd(const Eigen::VectorXd&)> solve_with;
    int factorize_calls = 0;

    bool analyze(const SparseMatrix&) { return true; }
    bool factorize(const SparseMatrix&) {
        ++factorize_calls;
        return true;
    }
    LinearSolveResult solve(const Eigen::VectorXd& rhs) { return LinearSolveResult::success(solve_with(rhs)); }
};

inline SparseMatrix to_sparse(const Eigen::MatrixXd& dense) {
    SparseMatrix sparse = dense.sparseView();
    sparse.makeCompressed();
    return sparse;
}

// F and its Jacobian from dense functions of x.
inline NewtonSystemFunction dense_system(std::function<Eigen::VectorXd(const Eigen::VectorXd&)> residual,
                                         std::function<Eigen::MatrixXd(const Eigen::VectorXd&)> jacobian) {
    return [residual, jacobian](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
        f = residual(x);
        J = to_sparse(jacobian(x));
    };
}

inline NewtonResidualFunction dense_residual(std::function<Eigen::VectorXd(const Eigen::VectorXd&)> residual) {
    return [residual](const Eigen::VectorXd& x, Eigen::VectorXd& f) { f = residual(x); };
}

// One unknown: F(x) = fx(x), F'(x) = dfx(x).
inline NewtonSystemFunction scalar_system(std::function<double(double)> fx, std::function<double(double)> dfx) {
    return dense_system([fx](const Eigen::VectorXd& x) { return Eigen::VectorXd::Constant(1, fx(x[0])); },
                        [dfx](const Eigen::VectorXd& x) { return Eigen::MatrixXd::Constant(1, 1, dfx(x[0])); });
}

inline Eigen::VectorXd scalar(double value) { return Eigen::VectorXd::Constant(1, value); }

// F = A x - b with a fixed, well-conditioned A.
struct LinearProblem {
    Eigen::Matrix3d a{{4.0, -1.0, 0.0}, {-1.0, 4.0, -1.0}, {0.0, -1.0, 3.0}};
    Eigen::Vector3d b{1.0, 2.0, 3.0};

    Eigen::Vector3d exact() const { return a.lu().solve(b); }
    Eigen::VectorXd residual(const Eigen::VectorXd& x) const { return a * x - b; }
    NewtonSystemFunction system() const {
        return dense_system([*this](const Eigen::VectorXd& x) { return residual(x); },
                            [*this](const Eigen::VectorXd&) -> Eigen::MatrixXd { return a; });
    }
};

}  // namespace tarvex::v1::newton_fixtures
