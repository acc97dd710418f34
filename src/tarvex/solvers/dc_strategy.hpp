#pragma once

namespace tarvex::v1 {

enum class DCStrategy : int {
    Direct = 0,
    GminStepping = 1,
    SourceStepping = 2,
    PseudoTransient = 3,
    Auto = 4,
};

// Hints for the initial guess of a node's voltage.
enum class DeviceHint : int {
    None = 0,
    DiodeAnode = 1,
    DiodeCathode = 2,
    MOSFETGate = 3,
    MOSFETDrain = 4,
    MOSFETSource = 5,
    BJTBase = 6,
    BJTCollector = 7,
    BJTEmitter = 8,
    SupplyPositive = 9,
    SupplyNegative = 10,
    Ground = 11,
};

}  // namespace tarvex::v1
