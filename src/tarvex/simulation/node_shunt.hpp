#pragma once

#include <Eigen/Core>

#include "tarvex/core/circuit.hpp"
#include "tarvex/solvers/linear/diagonal_shift.hpp"
#include "tarvex/solvers/linear/sparse_matrix.hpp"

namespace tarvex::v1 {

// A circuit's system with a conductance g from every node to ground (the first num_nodes
// rows only, never a branch-current row); g <= 0 assembles the circuit's own system.
class NodeShuntAssembly {
public:
    // f += g x and J(i, i) += g on node rows; a diagonal the pattern lacks is created. The
    // circuit assembles into a matrix of its own, whose pattern stays the circuit's, and the
    // shifted J keeps one structure while that pattern holds, so neither is rebuilt per call.
    void assemble_system(Circuit& circuit, const Eigen::VectorXd& x, double g, SparseMatrix& J, Eigen::VectorXd& f);
    // The shunt on J's node diagonals only; f stays the circuit's own residual (a shunt that
    // only conditions the Newton steps, as in Gmin stepping).
    void assemble_shunted_jacobian(Circuit& circuit, const Eigen::VectorXd& x, double g, SparseMatrix& J,
                                   Eigen::VectorXd& f);
    static void assemble_residual(Circuit& circuit, const Eigen::VectorXd& x, double g, Eigen::VectorXd& f);
    // assemble_residual's f; true when the circuit's Jacobian at x proved the one it last
    // assembled (Circuit::assemble_residual_checking_jacobian). The shunt's part of J is the
    // caller's to compare.
    static bool assemble_residual_checking_jacobian(Circuit& circuit, const Eigen::VectorXd& x, double g,
                                                    Eigen::VectorXd& f);

private:
    SparseMatrix circuit_jacobian;
    DiagonalShift shift;
};

}  // namespace tarvex::v1
