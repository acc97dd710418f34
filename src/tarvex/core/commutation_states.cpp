/*
 * Tracks whether each ideal diode and IGBT conducts, comparing readings taken at successive
 * states. start collects the commuting devices, sizes a tolerance band per device from its on
 * conductance, and takes a first reading with the plain sign test. changed, differs and
 * first_differing then read the states at a new x against that reading; only changed stores the
 * new one. Every reading goes through edge_of, which picks the voltage whose sign decides the
 * state, and conducts_at, which applies the band as hysteresis around the last reading; margin
 * gives a signed distance from the edge without the band.
 */
#include "tarvex/core/commutation_states.hpp"

#include <algorithm>
#include <variant>

#include "tarvex/core/device_stamps.hpp"

namespace tarvex::v1 {

namespace {

// The voltage whose sign sets the state (a diode's; an IGBT's collector, its gate past the
// threshold as well), or none for an IGBT whose gate holds it off or that is forced.
struct Edge {
    bool gated_off = false;
    bool forced = false;
    bool forced_on = false;
    double voltage = 0.0;
};

// Terminal roles read here: for an IGBT nodes[0] is the gate, nodes[1] the collector and nodes[2]
// the emitter; for any other device the voltage is the first terminal's minus the second's.
Edge edge_of(const Circuit& circuit, std::size_t device, const DeviceTerminals& terminals, const StateView& x) {
    if (const auto* igbt = std::get_if<IGBT>(&circuit.devices[device])) {
        const SwitchOverride forced = stamps::forced_state(circuit, device);
        // An active override decides the state before any node voltage is read, so the voltage
        // field is left at zero.
        if (forced.active) {
            return {false, true, forced.state, 0.0};
        }
        const double ve = x(terminals.nodes[2]);
        // Written as a negated comparison, so a gate voltage that makes the test NaN counts as
        // gated off. Example: vth 5 and gate-emitter 4.9 V gives gated_off true.
        return {!(x(terminals.nodes[0]) - ve > igbt->params().vth), false, false, x(terminals.nodes[1]) - ve};
    }
    return {false, false, false, x(terminals.nodes[0]) - x(terminals.nodes[1])};
}

// Devices that are neither an IGBT nor an ideal diode get zero, which later gives them a zero
// band.
double on_conductance(const DeviceVariant& device) {
    if (const auto* igbt = std::get_if<IGBT>(&device)) {
        return igbt->params().g_on;
    }
    const auto* diode = std::get_if<IdealDiode>(&device);
    return diode != nullptr ? diode->g_on : 0.0;
}

}  // namespace

void CommutationStates::start(const Circuit& circuit, const Eigen::VectorXd& x, double current_tolerance) {
    devices.clear();
    band.clear();
    for (std::size_t d = 0; d < circuit.devices.size(); ++d) {
        const DeviceVariant& device = circuit.devices[d];
        if (std::holds_alternative<IdealDiode>(device) || std::holds_alternative<IGBT>(device)) {
            devices.push_back(d);
            const double g = on_conductance(device);
            // Band in volts is the current tolerance over the on conductance: 1e-3 A at g_on 1e3 S
            // gives 1e-6 V. A zero or negative conductance or tolerance gives a zero band, so the
            // test falls back to the bare sign.
            band.push_back(g > 0.0 && current_tolerance > 0.0 ? current_tolerance / g : 0.0);
        }
    }
    // The first reading takes the stamps' own test.
    conducting.assign(devices.size(), 0);
    const std::vector<DeviceTerminals>& terminals = circuit.assembly_bindings().terminals;
    const StateView view{x.data(), x.innerStride()};
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const Edge edge = edge_of(circuit, devices[i], terminals[devices[i]], view);
        // Strictly positive voltage with the gate past its threshold counts as on; exactly zero
        // counts as off, with no band applied.
        conducting[i] = (edge.forced ? edge.forced_on : !edge.gated_off && edge.voltage > 0.0) ? 1 : 0;
    }
}

bool CommutationStates::conducts_at(const Circuit& circuit, std::size_t i, const Eigen::VectorXd& x) const {
    const std::size_t device = devices[i];
    const DeviceTerminals& terminals = circuit.assembly_bindings().terminals[device];
    const Edge edge = edge_of(circuit, device, terminals, StateView{x.data(), x.innerStride()});
    if (edge.forced) {
        return edge.forced_on;
    }
    if (edge.gated_off) {
        return false;
    }
    // Hysteresis around the last reading: a conducting device stays on until its voltage falls
    // below −band, a blocking one needs more than +band. With band 1e-6, a conducting diode at
    // −5e-7 V stays on.
    return conducting[i] != 0 ? edge.voltage > -band[i] : edge.voltage > band[i];
}

bool CommutationStates::changed(const Circuit& circuit, const Eigen::VectorXd& x) {
    bool any = false;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::uint8_t now = conducts_at(circuit, i, x) ? 1 : 0;
        // Only the first changed device is recorded, as a circuit device index rather than a
        // place, but every entry of conducting is still refreshed.
        if (now != conducting[i] && !any) {
            any = true;
            last_changed = devices[i];
        }
        conducting[i] = now;
    }
    return any;
}

bool CommutationStates::differs(const Circuit& circuit, const Eigen::VectorXd& x) const {
    // Reads without storing anything, unlike changed.
    return first_differing(circuit, x) < devices.size();
}

std::size_t CommutationStates::first_differing(const Circuit& circuit, const Eigen::VectorXd& x) const {
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (conducts_at(circuit, i, x) != (conducting[i] != 0)) {
            return i;
        }
    }
    // The count of commuting devices is the sentinel that differs tests against.
    return devices.size();
}

double CommutationStates::margin(const Circuit& circuit, std::size_t place, const Eigen::VectorXd& x) const {
    const std::size_t device = devices[place];
    const DeviceTerminals& at = circuit.assembly_bindings().terminals[device];
    const StateView view{x.data(), x.innerStride()};
    if (const auto* igbt = std::get_if<IGBT>(&circuit.devices[device])) {
        const SwitchOverride forced = stamps::forced_state(circuit, device);
        if (forced.active) {
            // A forced device reports a fixed ±1, so its margin never reaches zero.
            return forced.state ? 1.0 : -1.0;
        }
        const double ve = view(at.nodes[2]);
        // Conduction needs both the gate past threshold and a positive collector voltage, so the
        // smaller excess is the one that reaches zero first. Example: gate excess 2 V and
        // collector −0.1 V gives −0.1.
        return std::min(view(at.nodes[0]) - ve - igbt->params().vth, view(at.nodes[1]) - ve);
    }
    return view(at.nodes[0]) - view(at.nodes[1]);
}

}  // namespace tarvex::v1
