#pragma once

#include <vector>

#include "tarvex/core/circuit.hpp"

namespace tarvex::v1 {

// The companion histories of a circuit's capacitors and inductors, kept aside so that a
// step that advanced them through sub-steps and then failed can start again from the
// last accepted step. Storage is sized once; saving and restoring allocate nothing while
// the device list keeps its size.
class DeviceHistorySnapshot {
public:
    void save(const Circuit& circuit);
    // Puts back what the last save took; the device list must not have changed since.
    void restore(Circuit& circuit) const;

private:
    std::vector<double> values;  // Circuit::save_history
};

}  // namespace tarvex::v1
