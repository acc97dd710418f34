#include "tarvex/core/commutation_states.hpp"

#include <algorithm>
#include <variant>

#include "tarvex/core/device_stamps.hpp"

namespace tarvex::v1 {

namespace {

bool conducts(const Circuit& circuit, std::size_t device, const DeviceTerminals& terminals, const StateView& x) {
    if (const auto* igbt = std::get_if<IGBT>(&circuit.devices[device])) {
        return stamps::igbt_conducts(igbt->params(), stamps::forced_state(circuit, device), x(terminals.nodes[0]),
                                     x(terminals.nodes[1]), x(terminals.nodes[2]));
    }
    return stamps::diode_conducts(x, terminals);
}

}  // namespace

void CommutationStates::start(const Circuit& circuit, const Eigen::VectorXd& x) {
    devices.clear();
    for (std::size_t d = 0; d < circuit.devices.size(); ++d) {
        const DeviceVariant& device = circuit.devices[d];
        if (std::holds_alternative<IdealDiode>(device) || std::holds_alternative<IGBT>(device)) {
            devices.push_back(d);
        }
    }
    conducting.assign(devices.size(), 0);
    changed(circuit, x);
}

bool CommutationStates::changed(const Circuit& circuit, const Eigen::VectorXd& x) {
    if (devices.empty()) {
        return false;
    }
    const std::vector<DeviceTerminals>& terminals = circuit.assembly_bindings().terminals;
    const StateView view{x.data(), x.innerStride()};
    bool any = false;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::uint8_t now = conducts(circuit, devices[i], terminals[devices[i]], view) ? 1 : 0;
        if (now != conducting[i] && !any) {
            any = true;
            last_changed = devices[i];
        }
        conducting[i] = now;
    }
    return any;
}

bool CommutationStates::differs(const Circuit& circuit, const Eigen::VectorXd& x) const {
    return first_differing(circuit, x) < devices.size();
}

std::size_t CommutationStates::first_differing(const Circuit& circuit, const Eigen::VectorXd& x) const {
    if (devices.empty()) {
        return devices.size();
    }
    const std::vector<DeviceTerminals>& terminals = circuit.assembly_bindings().terminals;
    const StateView view{x.data(), x.innerStride()};
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (conducts(circuit, devices[i], terminals[devices[i]], view) != (conducting[i] != 0)) {
            return i;
        }
    }
    return devices.size();
}

double CommutationStates::margin(const Circuit& circuit, std::size_t place, const Eigen::VectorXd& x) const {
    const std::size_t device = devices[place];
    const DeviceTerminals& at = circuit.assembly_bindings().terminals[device];
    const StateView view{x.data(), x.innerStride()};
    if (const auto* igbt = std::get_if<IGBT>(&circuit.devices[device])) {
        const SwitchOverride forced = stamps::forced_state(circuit, device);
        if (forced.active) {
            return forced.state ? 1.0 : -1.0;
        }
        const double ve = view(at.nodes[2]);
        return std::min(view(at.nodes[0]) - ve - igbt->params().vth, view(at.nodes[1]) - ve);
    }
    return view(at.nodes[0]) - view(at.nodes[1]);
}

}  // namespace tarvex::v1
