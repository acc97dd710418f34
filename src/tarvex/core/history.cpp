/*
 * Keeps the capacitor and inductor state that carries from one transient step to the next. The
 * stage captures write per-device values into four buffers indexed by device: TR-BDF2 first-stage
 * voltages and currents, and SDIRK first-stage slopes. update_history commits an accepted solution
 * into each listed device's previous and last fields. refine_capacitor_currents may then replace
 * capacitor currents with a difference estimate, and restore_initial_conditions resets everything.
 * The SDIRK capture reads the step-start history, so it must run before update_history advances
 * that history.
 */
#include <algorithm>
#include <cmath>
#include <span>
#include <variant>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/companion.hpp"
#include "tarvex/core/device_prefetch.hpp"
#include "tarvex/core/device_visit.hpp"
#include "tarvex/core/stamp_sink.hpp"

namespace tarvex::v1 {

namespace {

// Floor of the first-stage length the SDIRK slopes divide by.
constexpr double min_stage_step = 1e-15;

// Difference between the first two terminal nodes of the state, for example 5 V and 2 V give 3 V;
// the connection must carry at least two nodes.
double voltage_across(const StateView& x, const DeviceTerminals& connection) {
    return x(connection.nodes[0]) - x(connection.nodes[1]);
}

}  // namespace

// Sizes the four stage buffers to the device count, doing nothing when all already match.
void Circuit::ensure_stage_buffers() {
    const std::size_t count = devices.size();
    // All four are checked: the captures write each of them at every device index, and a
    // caller may have resized one of these public vectors on its own.
    if (trbdf2_capacitor_stage.size() == count && trbdf2_inductor_stage.size() == count &&
        sdirk_capacitor_stage.size() == count && sdirk_inductor_stage.size() == count) {
        return;
    }
    // resize keeps entries below the new count and zero-fills added ones, so growing the device
    // list leaves earlier captures in place.
    trbdf2_capacitor_stage.resize(count, 0.0);
    trbdf2_inductor_stage.resize(count, 0.0);
    sdirk_capacitor_stage.resize(count, 0.0);
    sdirk_inductor_stage.resize(count, 0.0);
}

// Stores each capacitor's voltage and each inductor's branch current at the TR-BDF2 first-stage
// solution; entries of other devices are left as they were.
void Circuit::capture_trbdf2_stage1(const Vector& x) {
    check_state_length(x.size(), "State vector");
    const std::vector<DeviceTerminals>& terminals = assembly_bindings().terminals;
    // Must run before the loop, which writes at every device index d.
    ensure_stage_buffers();
    const StateView state{x.data(), 1};
    for (std::size_t d = 0; d < devices.size(); ++d) {
        const DeviceTerminals& connection = terminals[d];
        visit_device(devices[d], DeviceTable{
            [&](const Capacitor&) { trbdf2_capacitor_stage[d] = voltage_across(state, connection); },
            [&](const Inductor&) { trbdf2_inductor_stage[d] = state(connection.branch_index); },
            nothing_to_do,
        });
    }
}

void Circuit::capture_sdirk_stage1(const Vector& x, double h, double gamma) {
    check_state_length(x.size(), "State vector");
    const std::vector<DeviceTerminals>& terminals = assembly_bindings().terminals;
    ensure_stage_buffers();
    const StateView state{x.data(), 1};
    // The stage length is floored so a zero or tiny step cannot divide by zero, for example gamma
    // 0.3 and h 1e-6 give 3e-7, while h 0 gives 1e-15.
    const double h1 = std::max(gamma * h, min_stage_step);
    for (std::size_t d = 0; d < devices.size(); ++d) {
        const DeviceTerminals& connection = terminals[d];
        // History still holds the start of the step: it advances only after acceptance.
        visit_device(devices[d], DeviceTable{
            [&](const Capacitor& c) {
                // Slope of the first stage, for example 1.2 V now, 1.0 V at the step start and h1
                // 0.1 s give 2 V/s.
                sdirk_capacitor_stage[d] = (voltage_across(state, connection) - c.previous_voltage) / h1;
            },
            [&](const Inductor& l) {
                sdirk_inductor_stage[d] = (state(connection.branch_index) - l.previous_current) / h1;
            },
            nothing_to_do,
        });
    }
}

namespace {

// The listed devices' histories at the accepted state. `fixed` names the companion mode at
// compile time (the run's usual ones), so that the loop does not dispatch on it per device;
// -1 reads it from the context. The currents are those capacitor_companion gives.
template <bool initialize, int fixed>
void update_listed_history(std::vector<DeviceVariant>& devices, const AssemblyBindings& bound, const StateView& state,
                           const StampContext& given) {
    // A copy, so that forcing the mode does not touch the caller's context.
    StampContext context = given;
    if constexpr (fixed >= 0) {
        context.mode = static_cast<CompanionMode>(fixed);
    }
    const std::vector<DeviceTerminals>& terminals = bound.terminals;
    const std::span<const std::size_t> listed = bound.history_devices;  // its length read once
    for (std::size_t k = 0; k < listed.size(); ++k) {
        prefetch_listed_device<true>(devices, listed, k);
        const std::size_t d = listed[k];
        const DeviceTerminals& connection = terminals[d];
        // The list holds capacitors and inductors only: two index tests, no dispatch table.
        if (auto* c = std::get_if<Capacitor>(&devices[d])) {
            const double v = voltage_across(state, connection);
            // On initialization the capacitor current starts at zero and no companion is
            // evaluated.
            double i = 0.0;
            if constexpr (!initialize) {
                // The current of the companion the accepted step was solved with.
                i = capacitor_companion(context, d, c->capacitance(), c->previous_voltage, c->previous_current, v).i;
            }
            // Previous and last receive the same values, so history starts the next step
            // consistent.
            c->previous_voltage = v;
            c->previous_current = i;
            c->last_voltage = v;
            c->last_current = i;
        } else if (auto* l = std::get_if<Inductor>(&devices[d])) {
            const double i = state(connection.branch_index);
            // An initialized inductor gets zero voltage, as a capacitor gets zero current.
            const double v = initialize ? 0.0 : voltage_across(state, connection);
            l->previous_current = i;
            l->previous_voltage = v;
            l->last_current = i;
            l->last_voltage = v;
        }
    }
}

}  // namespace

// Commits the accepted state x into the listed devices' history, or seeds it when initialize is
// set.
void Circuit::update_history(const Vector& x, bool initialize) {
    check_state_length(x.size(), "State vector");
    const AssemblyBindings& bound = assembly_bindings();
    const StateView state{x.data(), 1};
    const StampContext context = transient_stamp_context(*this);
    if (initialize) {
        // Initialization never evaluates a companion, so the mode is not needed and one
        // runtime-mode instantiation serves.
        update_listed_history<true, -1>(devices, bound, state, context);
        return;
    }
    // Trapezoidal and backward Euler get compile-time instantiations; any other mode is read from
    // the context per device.
    switch (context.mode) {
        case CompanionMode::Trapezoidal:
            update_listed_history<false, static_cast<int>(CompanionMode::Trapezoidal)>(devices, bound, state, context);
            return;
        case CompanionMode::BackwardEuler:
            update_listed_history<false, static_cast<int>(CompanionMode::BackwardEuler)>(devices, bound, state,
                                                                                         context);
            return;
        default:
            update_listed_history<false, -1>(devices, bound, state, context);
            return;
    }
}

// Recomputes capacitor currents from a one-sided second-order difference over x, after_h and
// after_2h; inductors and voltages are untouched.
void Circuit::refine_capacitor_currents(const Vector& x, const Vector& after_h, const Vector& after_2h, double h,
                                        double band) {
    check_state_length(x.size(), "State vector");
    check_state_length(after_h.size(), "State vector");
    check_state_length(after_2h.size(), "State vector");
    const AssemblyBindings& bound = assembly_bindings();
    const StateView now{x.data(), 1};
    const StateView near{after_h.data(), 1};
    const StateView far{after_2h.data(), 1};
    for (const std::size_t d : bound.history_devices) {
        if (auto* c = std::get_if<Capacitor>(&devices[d])) {
            const DeviceTerminals& connection = bound.terminals[d];
            const double v = voltage_across(now, connection);
            // Equals (-3 v0 + 4 v1 - v2) / (2h), for example v0 0, v1 1, v2 4 and h 1 give 0, the
            // slope of t squared at zero.
            const double rate =
                (2.0 * (voltage_across(near, connection) - v) - 0.5 * (voltage_across(far, connection) - v)) / h;
            const double i = c->capacitance() * rate;
            // Accepted only within band times capacitance of the current already held, for example
            // C 1e-6 F and band 1e3 allow 1e-3 A.
            if (std::abs(i - c->previous_current) <= band * c->capacitance()) {
                c->previous_current = i;
                c->last_current = i;
            }
        }
    }
}

// Resets every device's history: previous takes the initial value and the other three fields
// become zero.
void Circuit::restore_initial_conditions() {
    for (DeviceVariant& device : devices) {
        visit_device(device, DeviceTable{
            [](Capacitor& c) {
                c.previous_voltage = c.initial_voltage;
                c.previous_current = 0.0;
                c.last_voltage = 0.0;
                c.last_current = 0.0;
            },
            [](Inductor& l) {
                l.previous_current = l.initial_current;
                l.previous_voltage = 0.0;
                l.last_current = 0.0;
                l.last_voltage = 0.0;
            },
            nothing_to_do,
        });
    }
}

}  // namespace tarvex::v1
