#pragma once

#include <string>

#include "tarvex/core/circuit.hpp"

namespace tarvex::v1 {

inline std::string circuit_in_use_message() { return "Circuit is in use by a running transient"; }

// Marks a circuit as run by a module-level transient on the calling thread for as long as
// the claim lives. A second claim of the same circuit, from any thread, throws
// std::runtime_error: one circuit carries one run's time, timestep and histories.
class TransientClaim {
public:
    explicit TransientClaim(const Circuit& circuit);
    ~TransientClaim();
    TransientClaim(const TransientClaim&) = delete;
    TransientClaim& operator=(const TransientClaim&) = delete;

private:
    const Circuit& circuit;
};

// Throws std::runtime_error when a transient claimed the circuit on another thread. The
// thread that runs it (its callbacks included) may go on using it.
void refuse_if_claimed_elsewhere(const Circuit& circuit);

}  // namespace tarvex::v1
