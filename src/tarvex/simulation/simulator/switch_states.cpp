/*
 * Folds each device's switch state into a running hash, in device order, so that two signatures
 * differ when an ideal switch opened or closed or a forced state changed. The other function
 * reports whether the circuit holds any device type whose state can be set.
 */
#include "tarvex/simulation/simulator/switch_states.hpp"

#include <algorithm>
#include <variant>

#include "tarvex/simulation/services/segment_hashing.hpp"

namespace tarvex::v1 {

namespace {

// One device's part of the signature.
constexpr std::uint64_t switch_closed = 1;
constexpr std::uint64_t override_on = 2;
constexpr std::uint64_t override_in_force = 4;

}  // namespace

std::uint64_t switch_state_signature(const Circuit& circuit) {
    std::uint64_t h = segment_hash_start;
    for (std::size_t d = 0; d < circuit.devices.size(); ++d) {
        std::uint64_t state = 0;
        if (const auto* sw = std::get_if<IdealSwitch>(&circuit.devices[d])) {
            state = sw->is_closed() ? switch_closed : 0;
        }
        // Overrides are indexed by device, and devices past the end of the list add only their
        // switch bit. The bits do not overlap, so a closed switch gives 1, an active override
        // forcing off gives 4 and one forcing on gives 6.
        if (d < circuit.switch_overrides.size() && circuit.switch_overrides[d].active) {
            state |= override_in_force | (circuit.switch_overrides[d].state ? override_on : 0);
        }
        h = segment_hash_mix(h, state);
    }
    return h;
}

bool has_settable_switches(const Circuit& circuit) {
    return std::any_of(circuit.devices.begin(), circuit.devices.end(), [](const DeviceVariant& device) {
        return std::holds_alternative<IdealSwitch>(device) || std::holds_alternative<VoltageControlledSwitch>(device) ||
               std::holds_alternative<MOSFET>(device) || std::holds_alternative<IGBT>(device);
    });
}

}  // namespace tarvex::v1
