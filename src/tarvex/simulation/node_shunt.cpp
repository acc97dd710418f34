/*
 * Puts a conductance g from every node row to ground on top of a circuit's assembled system: f
 * gets g x on its first num_nodes entries, and J gets g on those diagonals through a diagonal
 * shift of a private copy of the circuit's matrix. A g that is not above 0, NaN included, passes
 * the circuit's own system through.
 */
#include "tarvex/simulation/node_shunt.hpp"

namespace tarvex::v1 {
namespace {

void add_shunt_currents(Eigen::VectorXd& f, const Eigen::VectorXd& x, int num_nodes, double g) {
    for (int i = 0; i < num_nodes; ++i) {
        f[i] += g * x[i];
    }
}

}  // namespace

void NodeShuntAssembly::assemble_system(Circuit& circuit, const Eigen::VectorXd& x, double g, SparseMatrix& J,
                                        Eigen::VectorXd& f) {
    // The Jacobian path leaves f as the circuit's residual, so the shunt currents must be added
    // here to match the shifted J.
    assemble_shunted_jacobian(circuit, x, g, J, f);
    if (g > 0.0) {
        add_shunt_currents(f, x, circuit.num_nodes(), g);
    }
}

void NodeShuntAssembly::assemble_shunted_jacobian(Circuit& circuit, const Eigen::VectorXd& x, double g,
                                                  SparseMatrix& J, Eigen::VectorXd& f) {
    // Written as !(g > 0.0) so that a NaN g also takes the unshunted path.
    if (!(g > 0.0)) {
        circuit.assemble_jacobian(J, f, x);
        return;
    }
    // The circuit never assembles into J directly, so its matrix keeps its own pattern and is
    // compressed before the shift reads it.
    circuit.assemble_jacobian(circuit_jacobian, f, x);
    circuit_jacobian.makeCompressed();
    shift.apply(circuit_jacobian, circuit.num_nodes(), g, J);
}

void NodeShuntAssembly::assemble_residual(Circuit& circuit, const Eigen::VectorXd& x, double g, Eigen::VectorXd& f) {
    circuit.assemble_residual(f, x);
    if (g > 0.0) {
        add_shunt_currents(f, x, circuit.num_nodes(), g);
    }
}

bool NodeShuntAssembly::assemble_residual_checking_jacobian(Circuit& circuit, const Eigen::VectorXd& x, double g,
                                                            Eigen::VectorXd& f) {
    // The Jacobian check sees only the circuit's own assembly; the shunt term is added to f
    // afterwards and has no part in the result.
    const bool same = circuit.assemble_residual_checking_jacobian(f, x);
    if (g > 0.0) {
        add_shunt_currents(f, x, circuit.num_nodes(), g);
    }
    return same;
}

}  // namespace tarvex::v1
