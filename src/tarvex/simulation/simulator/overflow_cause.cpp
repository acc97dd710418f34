/*
 * Turns a NumericOverflow into a message that names, from the circuit's signal and node names,
 * either the unknown whose value overflowed or the equation whose terms did.
 */
#include "tarvex/simulation/simulator/overflow_cause.hpp"

#include <vector>

namespace tarvex::v1 {

std::string overflow_cause(const Circuit& circuit, const NumericOverflow& overflow) {
    const std::vector<std::string> names = circuit.signal_names();
    const auto row = static_cast<std::size_t>(overflow.row);
    const std::string name = row < names.size() ? names[row] : "unknown " + std::to_string(overflow.row);
    if (!overflow.in_residual) {
        return name + " overflows: its value is beyond the range of doubles (above 1.8e308 in magnitude)";
    }
    // Residual rows below num_nodes are node current balances, so they are named by their node.
    if (overflow.row < circuit.num_nodes()) {
        return "the currents at node '" + circuit.node_name(overflow.row) +
               "' overflow: they are beyond the range of doubles (above 1.8e308 in magnitude)";
    }
    return "the equation of " + name +
           " overflows: its terms are beyond the range of doubles (above 1.8e308 in magnitude)";
}

}  // namespace tarvex::v1
