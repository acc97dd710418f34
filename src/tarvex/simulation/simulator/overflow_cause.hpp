#pragma once

#include <string>

#include "tarvex/core/circuit.hpp"
#include "tarvex/solvers/newton/newton_result.hpp"

namespace tarvex::v1 {

// What overflowed, named in the circuit's terms: the unknown of the row (V(node) or
// I(device)) whose solution is beyond the range of doubles, or the equation whose terms are.
std::string overflow_cause(const Circuit& circuit, const NumericOverflow& overflow);

}  // namespace tarvex::v1
