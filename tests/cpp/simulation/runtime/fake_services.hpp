/*
 * Test doubles for the loss and thermal services whose outputs follow closed forms. The loss fake
 * keeps per-device vectors. Energies booked by name wait in pending slots until accumulate_step
 * turns them into powers over dt and running energies, then clears them. The thermal fake maps
 * each step's device power straight to a temperature and a conductance scale, and that scale comes
 * back to the loss fake as accumulate_step's thermal_scale. Both append call names to an optional
 * shared log so tests can check call order. initialize must run first because it sizes every
 * vector the other calls index.
 */
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/losses/loss_service.hpp"
#include "tarvex/simulation/thermal/thermal_service.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::testing {

using namespace tarvex::v1;

// Resistor conduction (V^2/R, times the thermal scale) plus switching energies booked by
// name, the way a loss account works, so that every channel value has a closed form.
class FakeLossService final : public LossService {
public:
    // circuit and options are held by reference, so both must outlive the service; options are
    // read at each call, so changes made before a call take effect.
    FakeLossService(const Circuit& circuit, const SimulationOptions& options, std::vector<std::string>* log = nullptr)
        : log(log), circuit(circuit), options(options) {}

    void initialize() override {
        note("loss.initialize");
        const std::size_t n = circuit.num_devices();
        // All thirteen vectors, including pending energies, accumulated energies and peak, are
        // reset to n zeros, so a second initialize starts a fresh account.
        for (std::vector<double>* v : {&conduction, &turn_on, &turn_off, &reverse_recovery, &total, &pending_on,
                                       &pending_off, &pending_rr, &energy_conduction, &energy_on, &energy_off,
                                       &energy_rr, &peak}) {
            v->assign(n, 0.0);
        }
    }
    // index_of uses map at, so an unknown device name throws std::out_of_range; several bookings
    // for one device add up until the next accumulate_step.
    void add_switching_energy(std::string_view device_name, bool on, double energy) override {
        (on ? pending_on : pending_off)[index_of(device_name)] += energy;
    }
    void add_reverse_recovery_energy(std::string_view device_name, double energy) override {
        pending_rr[index_of(device_name)] += energy;
    }
    // The scale vector is recorded even when the step is skipped; on a skipped step pending
    // energies stay pending and the last powers are left unchanged.
    void accumulate_step(const Eigen::VectorXd& x, double dt, std::span<const double> thermal_scale) override {
        note("loss.accumulate_step");
        scale_seen.assign(thermal_scale.begin(), thermal_scale.end());
        if (dt <= 0.0 || !options.enable_losses) {
            return;
        }
        for (std::size_t i = 0; i < circuit.num_devices(); ++i) {
            double p = 0.0;
            // Only resistors get conduction power; other devices keep zero conduction but still
            // turn booked energy into switching power.
            if (const auto* resistor = std::get_if<Resistor>(&circuit.devices[i])) {
                const std::vector<int>& nodes = circuit.connections[i].nodes;
                const double v = voltage(x, nodes[0]) - voltage(x, nodes[1]);
                // Example: 10 V across 10 ohm at scale 1.2 gives 100 / 10 * 1.2 = 12 W; a device
                // past the end of the scale vector uses scale 1.
                p = v * v / resistor->resistance() * (i < thermal_scale.size() ? thermal_scale[i] : 1.0);
            }
            conduction[i] = p;
            // Booked energy is spread over this step: 1e-6 J booked with dt 1e-6 s becomes 1 W of
            // turn-on power.
            turn_on[i] = pending_on[i] / dt;
            turn_off[i] = pending_off[i] / dt;
            reverse_recovery[i] = pending_rr[i] / dt;
            total[i] = conduction[i] + turn_on[i] + turn_off[i] + reverse_recovery[i];
            energy_conduction[i] += p * dt;
            energy_on[i] += pending_on[i];
            energy_off[i] += pending_off[i];
            energy_rr[i] += pending_rr[i];
            // Peak tracks the per-step total, not any single channel.
            peak[i] = std::max(peak[i], total[i]);
            // Clearing here makes each booked energy count in exactly one step.
            pending_on[i] = pending_off[i] = pending_rr[i] = 0.0;
        }
    }
    // These spans view the internal vectors, so their values change with the next accumulate_step.
    std::span<const double> last_device_conduction_power() const override { return conduction; }
    std::span<const double> last_device_turn_on_power() const override { return turn_on; }
    std::span<const double> last_device_turn_off_power() const override { return turn_off; }
    std::span<const double> last_device_reverse_recovery_power() const override { return reverse_recovery; }
    std::span<const double> last_device_power() const override { return total; }
    // Averages divide each accumulated energy by duration, and a zero or negative duration gives
    // zero averages. Example: 10 W held for 3e-6 s gives 3e-5 J and an average of 10 W.
    SystemLossSummary finalize(double duration) override {
        note("loss.finalize");
        finalize_duration = duration;
        SystemLossSummary summary;
        if (!options.enable_losses) {
            return summary;
        }
        const auto average = [duration](double energy) { return duration > 0.0 ? energy / duration : 0.0; };
        for (std::size_t i = 0; i < circuit.num_devices(); ++i) {
            LossResult row;
            row.device_name = circuit.connections[i].name;
            row.breakdown = {average(energy_conduction[i]), average(energy_on[i]), average(energy_off[i]),
                             average(energy_rr[i])};
            row.total_energy = energy_conduction[i] + energy_on[i] + energy_off[i] + energy_rr[i];
            row.average_power = average(row.total_energy);
            row.peak_power = peak[i];
            summary.device_losses.push_back(row);
        }
        summary.compute_totals();
        return summary;
    }

    // Public for tests: scale_seen is the last thermal_scale argument, and finalize_duration stays
    // -1 until finalize runs.
    std::vector<double> scale_seen;
    double finalize_duration = -1.0;
    std::vector<std::string>* log;  // service calls, in order; nullptr keeps none

private:
    // A negative node index stands for ground at 0 V.
    static double voltage(const Eigen::VectorXd& x, int node) { return node < 0 ? 0.0 : x[node]; }
    std::size_t index_of(std::string_view name) const { return circuit.device_index_by_name.at(std::string(name)); }
    void note(const char* what) const {
        if (log != nullptr) {
            log->push_back(what);
        }
    }

    const Circuit& circuit;
    const SimulationOptions& options;
    std::vector<double> conduction, turn_on, turn_off, reverse_recovery, total;
    std::vector<double> pending_on, pending_off, pending_rr;
    std::vector<double> energy_conduction, energy_on, energy_off, energy_rr, peak;
};

// Every resistor is a thermal resistance without capacitance to ambient (T = ambient +
// rth * P after each step), with a conductance scale of 1 + alpha * (T - ambient); the
// summary averages the temperature over time from the initial one on, as a thermal account
// does, by the trapezoid over the steps.
class FakeThermalService final : public ThermalService {
public:
    // rth turns power into a rise above ambient, and alpha turns that rise into the conductance
    // scale's offset from 1.
    FakeThermalService(const Circuit& circuit, const SimulationOptions& options, double rth, double alpha,
                       std::vector<std::string>* log = nullptr)
        : log(log), circuit(circuit), options(options), rth(rth), alpha(alpha) {}

    // A device is enabled only if thermal is on and it is a resistor. Every other device keeps
    // ambient temperature and scale 1, and peak starts at ambient.
    void initialize() override {
        note("thermal.initialize");
        const std::size_t n = circuit.num_devices();
        enabled.assign(n, false);
        temperature.assign(n, options.thermal.ambient);
        peak = temperature;
        integral.assign(n, 0.0);
        span.assign(n, 0.0);
        scale.assign(n, 1.0);
        for (std::size_t i = 0; i < n; ++i) {
            enabled[i] = options.thermal.enable && std::holds_alternative<Resistor>(circuit.devices[i]);
        }
    }
    // An index past the vector gives scale 1, so a caller need not check sizes.
    double scale_factor(std::size_t i) const override { return i < scale.size() ? scale[i] : 1.0; }
    std::span<const double> thermal_scale_vector() const override {
        note("thermal.thermal_scale_vector");
        return scale;
    }
    bool is_device_enabled(std::size_t i) const override { return i < enabled.size() && enabled[i]; }
    double device_temperature(std::size_t i) const override {
        return is_device_enabled(i) ? temperature[i] : options.thermal.ambient;
    }
    // power_seen is recorded before any check. A power vector whose length differs from the device
    // count skips the whole step. Example: ambient 25, rth 2 and 10 W give 45 degC, and with alpha
    // 0.01 the scale becomes 1.2.
    void advance(std::span<const double> device_power, double dt) override {
        note("thermal.advance");
        power_seen.assign(device_power.begin(), device_power.end());
        if (dt <= 0.0 || !options.thermal.enable || device_power.size() != enabled.size()) {
            return;
        }
        for (std::size_t i = 0; i < enabled.size(); ++i) {
            if (!enabled[i]) {
                continue;
            }
            const double before = temperature[i];
            // Without capacitance the temperature jumps straight to its steady value. Clamping
            // negative power at 0 keeps it from falling below ambient.
            temperature[i] = options.thermal.ambient + rth * std::max(device_power[i], 0.0);
            peak[i] = std::max(peak[i], temperature[i]);
            // Trapezoid: going from 25 to 45 degC over 1e-6 s adds 35e-6 degree-seconds.
            integral[i] += 0.5 * (before + temperature[i]) * dt;
            span[i] += dt;
            scale[i] = 1.0 + alpha * (temperature[i] - options.thermal.ambient);
        }
    }
    // max_temperature starts at ambient, so it never reports less.
    ThermalSummary finalize() override {
        note("thermal.finalize");
        ThermalSummary summary;
        summary.enabled = options.thermal.enable;
        summary.ambient = options.thermal.ambient;
        summary.max_temperature = options.thermal.ambient;
        if (!options.thermal.enable) {
            return summary;
        }
        for (std::size_t i = 0; i < enabled.size(); ++i) {
            if (enabled[i]) {
                // With no time advanced, the average falls back to the current temperature instead
                // of dividing by zero.
                const double average = span[i] > 0.0 ? integral[i] / span[i] : temperature[i];
                summary.device_temperatures.push_back(
                    {circuit.connections[i].name, true, temperature[i], peak[i], average});
                summary.max_temperature = std::max(summary.max_temperature, peak[i]);
            }
        }
        return summary;
    }

    // The last device_power argument given to advance.
    std::vector<double> power_seen;
    std::vector<std::string>* log;

private:
    void note(const char* what) const {
        if (log != nullptr) {
            log->push_back(what);
        }
    }

    const Circuit& circuit;
    const SimulationOptions& options;
    double rth;
    double alpha;
    std::vector<bool> enabled;
    std::vector<double> temperature, peak, integral, span, scale;
};

}  // namespace tarvex::testing
