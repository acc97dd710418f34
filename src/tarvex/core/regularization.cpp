/*
 * Clamps device conductances and virtual-component parameters into bounded ranges and returns how
 * many changes were made. Diodes, MOSFETs and IGBTs are rebuilt and counted on every call. Ideal
 * and voltage-controlled switches are rebuilt only when a bound alters a conductance. Thyristor,
 * triac, coupled-inductor and saturable-inductor parameters are written back through bound_param,
 * which counts one for each key it writes.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/device_visit.hpp"
#include "tarvex/core/electrical_modifiers.hpp"

namespace tarvex::v1 {

namespace {

// Writes the target of one parameter when it is absent or differs; returns the count.
int bound_param(VirtualComponent& component, const std::string& key, double target) {
    auto it = component.numeric_params.find(key);
    // The comparison is exact equality, so a stored value already inside its bound is neither
    // rewritten nor counted.
    if (it != component.numeric_params.end() && it->second == target) {
        return 0;
    }
    component.numeric_params[key] = target;
    return 1;
}

// An on-conductance below 1 S is raised to 1 S; above the cap it is cut to the cap.
double bounded_on_conductance(double g_on, double cap) { return g_on < 1.0 ? 1.0 : std::min(g_on, cap); }

int regularize_thyristor(VirtualComponent& component) {
    int changed = 0;
    // The magnitude of g_on is clamped to [1, 5e5] S; a missing value takes 1e4.
    changed +=
        bound_param(component, "g_on", std::clamp(std::abs(numeric_param_or(component, "g_on", 1e4)), 1.0, 5e5));
    changed += bound_param(component, "g_off", std::max(std::abs(numeric_param_or(component, "g_off", 1e-9)), 1e-9));
    changed += bound_param(component, "gate_threshold",
                           std::max(std::abs(numeric_param_or(component, "gate_threshold", 1.0)), 1e-3));
    const double holding = std::max(std::abs(numeric_param_or(component, "holding_current", 0.05)), 1e-6);
    changed += bound_param(component, "holding_current", holding);
    // Latching must not be easier than holding.
    const double* latch = find_numeric_param(component, "latch_current");
    // Example: a holding current of 0.05 with no latch_current writes 0.06, and a latch of 0.01 is
    // raised to 0.05.
    changed += bound_param(component, "latch_current",
                           latch != nullptr ? std::max(holding, std::abs(*latch)) : 1.2 * holding);
    return changed;
}

int regularize_coupled_inductor(VirtualComponent& component) {
    int changed = 0;
    changed += bound_param(component, "l1", std::max(std::abs(numeric_param_or(component, "l1", 0.001)), 1e-9));
    changed += bound_param(component, "l2", std::max(std::abs(numeric_param_or(component, "l2", 0.001)), 1e-9));
    const double k = coupling_coefficient(component);
    // The same coefficient is written under both "coupling" and "k", so the two keys agree
    // afterwards.
    changed += bound_param(component, "coupling", k);
    changed += bound_param(component, "k", k);
    return changed;
}

int regularize_saturable_inductor(VirtualComponent& component) {
    int changed = 0;
    const double inductance = std::max(std::abs(numeric_param_or(component, "inductance", 0.001)), 1e-9);
    changed += bound_param(component, "inductance", inductance);
    changed += bound_param(component, "saturation_current",
                           std::max(std::abs(numeric_param_or(component, "saturation_current", 1.0)), 1e-6));
    const double l_sat = std::abs(numeric_param_or(component, "saturation_inductance", 0.2 * inductance));
    // The saturated inductance is floored at 1e-9 and capped at the unsaturated inductance; its
    // default is 0.2 times that, so 0.001 gives 2e-4.
    changed += bound_param(component, "saturation_inductance", l_sat < 1e-9 ? 1e-9 : std::min(inductance, l_sat));
    // The exponent keeps its sign before the clamp to [1, 6], so a negative one becomes 1.
    changed += bound_param(component, "saturation_exponent",
                           std::clamp(numeric_param_or(component, "saturation_exponent", 2.0), 1.0, 6.0));
    return changed;
}

}  // namespace

int Circuit::apply_numerical_regularization(double mosfet_kp_max, double mosfet_g_off_min, double diode_g_on_max,
                                            double diode_g_off_min, double igbt_g_on_max, double igbt_g_off_min,
                                            double switch_g_on_max, double switch_g_off_min,
                                            double vcswitch_g_on_max, double vcswitch_g_off_min) {
    // Coupling coefficients and saturation laws are read again at the next assembly.
    bindings.resolved = false;
    int changed = 0;
    for (DeviceVariant& device : devices) {
        // A rebuilt device is constructed anew, so conducting flags return to off.
        visit_device(device, DeviceTable{
            [&](IdealDiode& d) {
                // Every diode is rebuilt and counted, even when both bounds leave its conductances
                // unchanged.
                device = IdealDiode(d.name(), std::min(d.g_on, diode_g_on_max), std::max(d.g_off, diode_g_off_min));
                ++changed;
            },
            [&](IdealSwitch& d) {
                // Example: g_on 0.5 becomes 1, and g_on 1e7 with a cap of 1e6 becomes 1e6.
                const double g_on = bounded_on_conductance(d.g_on, switch_g_on_max);
                const double g_off = std::max(d.g_off, switch_g_off_min);
                if (g_on != d.g_on || g_off != d.g_off) {
                    // The rebuilt switch keeps the closed state it had.
                    device = IdealSwitch(d.name(), g_on, g_off, d.closed);
                    ++changed;
                }
            },
            [&](VoltageControlledSwitch& d) {
                const double g_on = bounded_on_conductance(d.g_on, vcswitch_g_on_max);
                const double g_off = std::max(d.g_off, vcswitch_g_off_min);
                if (g_on != d.g_on || g_off != d.g_off) {
                    device = VoltageControlledSwitch(d.name(), d.v_threshold, g_on, g_off);
                    ++changed;
                }
            },
            [&](MOSFET& d) {
                // Only kp and g_off are bounded; the other parameters carry over unchanged.
                MOSFET::Params params = d.params();
                params.kp = std::min(params.kp, mosfet_kp_max);
                params.g_off = std::max(params.g_off, mosfet_g_off_min);
                device = MOSFET(d.name(), params);
                ++changed;
            },
            [&](IGBT& d) {
                IGBT::Params params = d.params();
                params.g_on = std::min(params.g_on, igbt_g_on_max);
                params.g_off = std::max(params.g_off, igbt_g_off_min);
                device = IGBT(d.name(), params);
                ++changed;
            },
            nothing_to_do,
        });
    }
    // Component types other than these four are skipped.
    for (VirtualComponent& component : virtual_component_list) {
        if (component.type == "triac" || component.type == "thyristor") {
            changed += regularize_thyristor(component);
        } else if (component.type == "coupled_inductor") {
            changed += regularize_coupled_inductor(component);
        } else if (component.type == "saturable_inductor") {
            changed += regularize_saturable_inductor(component);
        }
    }
    // The count adds device rebuilds to parameter writes, so it can exceed the number of
    // components.
    return changed;
}

}  // namespace tarvex::v1
