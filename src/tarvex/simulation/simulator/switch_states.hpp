#pragma once

#include <cstdint>

#include "tarvex/core/circuit.hpp"

namespace tarvex::v1 {

// Fingerprint of the switch states the circuit holds: each ideal switch's closed flag and
// each forced state (a driver's or an event device's override). Two values differ when a
// device was switched between them, whoever switched it. States that follow the solution
// (diodes, control voltages) are not part of it.
std::uint64_t switch_state_signature(const Circuit& circuit);

// True when the circuit holds a device whose state can be set: an ideal or a
// voltage-controlled switch, a MOSFET or an IGBT. Without one the signature never changes.
bool has_settable_switches(const Circuit& circuit);

}  // namespace tarvex::v1
