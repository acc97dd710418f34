#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace tarvex::v1 {

class Circuit;

// Every reason the circuit's virtual components and switch drivers cannot run as built,
// each a message naming the component and the field, at most limit of them. Left alone
// each would run to a plausible answer: a type the scheduler does not know (a block that
// would do nothing), a number that is not one (invalid_block_parameters), a component named
// like another's channel or a device's loss or temperature channel (channel_name_clashes),
// a node index past the circuit, a probe node that no device connects to, a probe target
// or a duty channel that names nothing (or the generator itself), a target that is no
// switch, a driver source without an on/off state, and a switch that two drivers set. In a
// fixed order: the components' types and numbers, their names, then what they name, then
// the drivers.
std::vector<std::string> virtual_component_faults(const Circuit& circuit,
                                                  std::size_t limit = std::numeric_limits<std::size_t>::max());

// The first of them, or empty: what an analysis refuses to start with.
std::string virtual_component_refusal(const Circuit& circuit);

}  // namespace tarvex::v1
