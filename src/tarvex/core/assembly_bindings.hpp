#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarvex/core/cut_set_rows.hpp"
#include "tarvex/core/device_terminals.hpp"
#include "tarvex/core/electrical_modifiers.hpp"
#include "tarvex/core/floating_charge.hpp"
#include "tarvex/core/ground_paths.hpp"

namespace tarvex::v1 {

class Circuit;

// A coupled_inductor whose two targets are inductors.
struct MagneticCoupling {
    std::size_t device1 = 0;
    std::size_t device2 = 0;
    double k = 0.0;  // coupling_coefficient of the component
};

// What assembly needs that depends on names or on the numbering: the coupled inductors, the
// saturation law bending each inductor, the floating node groups and the terminals of every
// device in one array, resolved once after the circuit's devices, nodes or virtual
// components change, so that an assembly does no string work and reads the terminals from
// consecutive memory.
struct AssemblyBindings {
    std::vector<DeviceTerminals> terminals;  // one per device, from its connection record
    // The capacitors and inductors, the only devices that carry history between steps, so
    // that a history update walks them alone.
    std::vector<std::size_t> history_devices;
    // Every device but the resistors, in index order: a resistor stamps through the circuit's
    // conductance list, so an assembly's device walk need not touch it.
    std::vector<std::size_t> stamped_devices;
    std::vector<MagneticCoupling> couplings;
    std::vector<SaturationLaw> saturation_laws;
    std::vector<int> saturation_by_device;  // index into saturation_laws, -1 none; empty without laws
    std::vector<FloatingChargeGroup> floating_charges;  // of the operating point
    std::vector<FloatingNodeGroup> floating_nodes;      // tied to ground by a shunt
    // The capacitor islands whose cut-set equations the transient rows hold.
    CutSetRows cut_sets;

    // The device, node and component lists the bindings were resolved for.
    bool resolved = false;
    std::size_t devices = 0;
    int nodes = 0;
    std::size_t components = 0;
    const void* component_storage = nullptr;
    // Counts the resolutions, so that what was derived from one can tell it still holds.
    std::uint64_t resolutions = 0;

    // Inductance at current i of a device of nominal inductance L, bent by the
    // saturable_inductor that targets it, if any.
    double inductance_at(std::size_t device, double i, double L) const {
        if (device < saturation_by_device.size()) {
            if (const int law = saturation_by_device[device]; law >= 0) {
                return saturation_laws[static_cast<std::size_t>(law)].inductance_at(i, L);
            }
        }
        return L;
    }

    // Defined with Circuit, which it reads.
    inline bool current_for(const Circuit& circuit) const;
    void resolve(const Circuit& circuit);
};

}  // namespace tarvex::v1
