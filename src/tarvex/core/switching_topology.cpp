/*
 * Reduces a state to one key saying which switching devices conduct there. `start` must run first:
 * it records, once per circuit, the indices of the devices that `is_switch` accepts and of the
 * ideal diodes. `key` then reads each recorded device at the given state through `conducts` and
 * folds the device's index and its on/off reading into one hash.
 */
#include "tarvex/core/switching_topology.hpp"

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/device_roles.hpp"
#include "tarvex/core/device_stamps.hpp"

namespace tarvex::v1 {

namespace {

// Reads one device at state x. An ideal switch goes by its closed flag even when a forced state is
// set. A voltage-controlled switch or MOSFET takes a forced state when one is active. Any other
// device is read as a diode through its terminals.
bool conducts(const Circuit& circuit, std::size_t d, const DeviceTerminals& at, const StateView& x) {
    const DeviceVariant& device = circuit.devices[d];
    const SwitchOverride forced = stamps::forced_state(circuit, d);
    if (const auto* s = std::get_if<IdealSwitch>(&device)) {
        return s->closed;
    }
    if (const auto* s = std::get_if<VoltageControlledSwitch>(&device)) {
        return forced.active ? forced.state : x(at.nodes[0]) > s->v_threshold;
    }
    if (const auto* m = std::get_if<MOSFET>(&device)) {
        const MOSFET::Params& p = m->params();
        const double sign = p.is_nmos ? 1.0 : -1.0;
        // The sign flips the test for a PMOS. For example, with x(nodes[0]) − x(nodes[2]) = −3,
        // sign −1 gives 3, which then has to exceed vth.
        return forced.active ? forced.state : sign * (x(at.nodes[0]) - x(at.nodes[2])) > p.vth;
    }
    if (const auto* igbt = std::get_if<IGBT>(&device)) {
        return stamps::igbt_conducts(igbt->params(), forced, x(at.nodes[0]), x(at.nodes[1]), x(at.nodes[2]));
    }
    return stamps::diode_conducts(x, at);
}

}  // namespace

void SwitchingTopology::start(const Circuit& circuit) {
    devices.clear();
    for (std::size_t d = 0; d < circuit.devices.size(); ++d) {
        if (is_switch(circuit.devices[d]) || std::holds_alternative<IdealDiode>(circuit.devices[d])) {
            devices.push_back(d);
        }
    }
}

std::uint64_t SwitchingTopology::key(const Circuit& circuit, const Eigen::VectorXd& x) const {
    const std::vector<DeviceTerminals>& terminals = circuit.assembly_bindings().terminals;
    const StateView view{x.data(), x.innerStride()};
    // FNV-1a over the devices' places and states.
    std::uint64_t h = 14695981039346656037ULL;
    for (const std::size_t d : devices) {
        // Indices past the current terminal or device list are skipped, so a list shorter than at
        // `start` still gives a key.
        if (d < terminals.size() && d < circuit.devices.size()) {
            // Folding 2d plus the state bit gives each (device, state) pair its own value. For
            // example, device 3 gives 6 when open and 7 when conducting.
            h = (h ^ (2 * d + (conducts(circuit, d, terminals[d], view) ? 1 : 0))) * 1099511628211ULL;
        }
    }
    return h;
}

}  // namespace tarvex::v1
