#pragma once

#include <cstdint>

namespace tarvex::v1 {

class Circuit;
struct SimulationResult;

// What the end-of-run consistency check found. A check that ends early because a channel
// is missing has validated nothing: it reads NotChecked, like a run that had already
// failed or emitted no sample.
enum class ElectrothermalConsistency : std::uint8_t { NotChecked, Consistent, Inconsistent };

// Cross-checks the temperature and loss channels of a finished run against its thermal
// and loss summaries and its component rows. The first inconsistency fails the result
// with its message and ends the check. Loss channels are checked only with losses_enabled.
ElectrothermalConsistency check_electrothermal_consistency(SimulationResult& result, const Circuit& circuit,
                                                           bool losses_enabled);

}  // namespace tarvex::v1
