#include "tarvex/simulation/thermal/electrothermal_consistency.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/thermal/electrothermal_names.hpp"
#include "tarvex/simulation/records/simulation_result.hpp"
#include "tarvex/simulation/time_average.hpp"

namespace tarvex::v1 {
namespace {

std::string overflowed_loss_message(const std::string& device_name) {
    return "loss of component '" + device_name + "' is not finite: its voltages or currents overflow";
}

ElectrothermalConsistency fail_result(SimulationResult& result, const std::string& detail) {
    result.success = false;
    result.final_status = SolverStatus::NumericalError;
    result.diagnostic = SimulationDiagnosticCode::TransientStepFailure;
    result.message = "Electrothermal consistency failure: " + detail;
    result.backend_telemetry.failure_reason = "electrothermal_consistency_failure";
    return ElectrothermalConsistency::Inconsistent;
}

double largest_magnitude(double a, double b) { return std::max({1.0, std::abs(a), std::abs(b)}); }

bool approx(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) {
        return false;
    }
    const double difference = std::abs(a - b);
    return difference <= 1e-9 || difference <= 1e-6 * largest_magnitude(a, b);
}

bool close(double a, double b, double tolerance) {
    if (!std::isfinite(a) || !std::isfinite(b)) {
        return false;
    }
    const double difference = std::abs(a - b);
    return difference <= tolerance || difference <= 0.01 * largest_magnitude(a, b);
}

// Energies are compared as averages over the run: the relative floor of close() is in
// watts, and applied to joules it would pass any mismatch below 10 mJ, which is all of a
// typical power-electronics run.
bool energy_close(double a, double b, double tolerance, double duration) {
    if (duration > 0.0) {
        return close(a / duration, b / duration, tolerance / duration);
    }
    return close(a, b, tolerance);
}

// Energy of one loss channel over the run, with the tolerance its sampling allows.
struct ChannelEnergy {
    double energy = 0.0;
    double tolerance = 0.0;
};

// The checks over a finished result. Each returns false when the check ends there, having
// either recorded a failure detail or found a channel missing (which leaves it unchecked).
class ConsistencyCheck {
public:
    ConsistencyCheck(const SimulationResult& result, const Circuit& circuit,
                     std::span<const std::array<LossChannelTally, 5>> loss_channels, bool tallied)
        : result(result),
          circuit(circuit),
          loss_channels(loss_channels),
          tallied(tallied),
          thermal_rows(
              index_rows_by_name(result.thermal_summary.device_temperatures, &DeviceThermalTelemetry::device_name)),
          loss_rows(index_rows_by_name(result.loss_summary.device_losses, &LossResult::device_name)),
          component_rows(index_rows_by_name(result.component_electrothermal,
                                            &ComponentElectrothermalTelemetry::component_name)) {}

    bool thermal_rows_agree();
    bool losses_agree();

    std::string failure;  // empty unless a check failed

private:
    bool fail(std::string detail) {
        failure = std::move(detail);
        return false;
    }
    const std::vector<double>* channel(const std::string& name);
    // The loss channel k of a device as its writer resolved it, its length checked; nullptr
    // with a failure when the length is wrong.
    const std::vector<double>* resolved_channel(const LossChannelTally& resolved, std::size_t k,
                                                const std::string& device_name);
    bool thermal_row_agrees(const DeviceThermalTelemetry& row);
    // A loss channel is named by its kind and device only in a failure's message.
    bool integrate(std::size_t k, const std::string& device_name, const std::vector<double>& power,
                   double largest_step, ChannelEnergy& out);
    bool take_tally(std::size_t k, const std::string& device_name, const LossChannelTally& tally, double largest_step,
                    ChannelEnergy& out);
    const std::vector<double>& interval_lengths();
    // Whether no interval of the time base is negative or not finite; the channels a tally
    // stands for need no interval lengths.
    bool time_base_monotonic();
    bool device_losses_agree(std::size_t device, const std::string& device_name, double duration, double largest_step,
                             double& total_energy, double& total_tolerance);

    const SimulationResult& result;
    const Circuit& circuit;
    std::span<const std::array<LossChannelTally, 5>> loss_channels;
    bool tallied;
    std::unordered_map<std::string_view, const DeviceThermalTelemetry*> thermal_rows;
    std::unordered_map<std::string_view, const LossResult*> loss_rows;
    std::unordered_map<std::string_view, const ComponentElectrothermalTelemetry*> component_rows;
    std::vector<double> steps;
    bool steps_ready = false;
    bool monotonic = true;
    bool time_checked = false;  // monotonic holds the time base's answer
};

// nullptr ends the check: a missing channel without failure, a wrong length with one.
const std::vector<double>* ConsistencyCheck::channel(const std::string& name) {
    const auto it = result.virtual_channels.find(name);
    if (it == result.virtual_channels.end()) {
        return nullptr;
    }
    if (it->second.size() != result.time.size()) {
        fail("channel '" + name + "' length mismatch");
        return nullptr;
    }
    return &it->second;
}

const std::vector<double>* ConsistencyCheck::resolved_channel(const LossChannelTally& resolved, std::size_t k,
                                                              const std::string& device_name) {
    if (resolved.series->size() != result.time.size()) {
        fail("channel '" + electrothermal_channel_name(loss_channel_prefixes[k], device_name) + "' length mismatch");
        return nullptr;
    }
    return resolved.series;
}

bool ConsistencyCheck::thermal_rows_agree() {
    // Summary order, each name once with its last row: the same rows the index holds, in
    // an order that does not depend on hashing.
    for (const DeviceThermalTelemetry& row : result.thermal_summary.device_temperatures) {
        if (find_row(thermal_rows, row.device_name) == &row && !thermal_row_agrees(row)) {
            return false;
        }
    }
    return true;
}

bool ConsistencyCheck::thermal_row_agrees(const DeviceThermalTelemetry& row) {
    const std::string& name = row.device_name;
    const std::string channel_label = electrothermal_channel_name(thermal_channel_prefix, name);
    const std::vector<double>* samples = channel(channel_label);
    if (samples == nullptr) {
        return false;
    }
    if (samples->empty()) {
        return fail("empty thermal channel '" + channel_label + "'");
    }
    if (!std::all_of(samples->begin(), samples->end(), [](double v) { return std::isfinite(v); })) {
        return fail("non-finite sample in thermal channel '" + channel_label + "'");
    }
    // The average is over time: a time base that runs backwards has none.
    if (!time_base_monotonic()) {
        return fail("non-monotonic or non-finite time base while integrating '" + channel_label + "'");
    }
    const double last = samples->back();
    const double peak = *std::max_element(samples->begin(), samples->end());
    const double average = time_average(result.time, *samples);
    // The summary takes the temperature at the start and after every accepted or held step,
    // the channel at every emitted sample. Those are the same instants unless a fixed-step run
    // cut steps between its grid points; the samples then see the final temperature but only
    // bound the summary's peak from below, and the rows are held to the summary instead.
    const bool every_step_sampled = static_cast<std::size_t>(result.total_steps) + 1 == samples->size();
    const bool summary_agrees =
        every_step_sampled
            ? approx(peak, row.peak_temperature) && approx(average, row.average_temperature)
            : (peak <= row.peak_temperature || approx(peak, row.peak_temperature)) &&
                  (row.average_temperature <= row.peak_temperature ||
                   approx(row.average_temperature, row.peak_temperature));
    if (!approx(last, row.final_temperature) || !summary_agrees) {
        return fail("thermal summary mismatch for component '" + name + "'");
    }
    const double reference_peak = every_step_sampled ? peak : row.peak_temperature;
    const double reference_average = every_step_sampled ? average : row.average_temperature;
    const ComponentElectrothermalTelemetry* component = find_row(component_rows, name);
    if (component == nullptr) {
        return fail("component_electrothermal missing thermal-enabled component '" + name + "'");
    }
    if (!approx(last, component->final_temperature) || !approx(reference_peak, component->peak_temperature) ||
        !approx(reference_average, component->average_temperature)) {
        return fail("component_electrothermal thermal mismatch for component '" + name + "'");
    }
    return true;
}

// Each sample is the average power of the interval it ends. The loop only sums and
// compares, so that it vectorises: a run of many samples checks each of its channels.
bool ConsistencyCheck::integrate(std::size_t k, const std::string& device_name, const std::vector<double>& power,
                                 double largest_step, ChannelEnergy& out) {
    // The channel's length has been matched to the time base.
    const std::vector<double>& step = interval_lengths();
    if (!monotonic) {
        return fail("non-monotonic or non-finite time base while integrating '" +
                    electrothermal_channel_name(loss_channel_prefixes[k], device_name) + "'");
    }
    // Two partial sums and flags instead of early exits keep the loop free of branches.
    double energy_even = 0.0;
    double energy_odd = 0.0;
    double largest_sample = !power.empty() && std::isfinite(power[0]) ? std::abs(power[0]) : 0.0;
    bool admissible = true;
    const double* p = power.data();
    const double* h = step.data();
    const std::size_t count = power.empty() ? 0 : power.size() - 1;
    std::size_t j = 0;
    for (; j + 1 < count; j += 2) {
        const double a = p[j + 1];
        const double b = p[j + 2];
        // NaN fails both comparisons.
        admissible &= (a >= -1e-12) & (a <= std::numeric_limits<double>::max()) & (b >= -1e-12) &
                      (b <= std::numeric_limits<double>::max());
        energy_even += a * h[j];
        energy_odd += b * h[j + 1];
        largest_sample = std::max(largest_sample, std::max(std::abs(a), std::abs(b)));
    }
    if (j < count) {
        const double a = p[j + 1];
        admissible &= (a >= -1e-12) & (a <= std::numeric_limits<double>::max());
        energy_even += a * h[j];
        largest_sample = std::max(largest_sample, std::abs(a));
    }
    if (!admissible) {
        return fail("non-finite or negative power sample in '" +
                    electrothermal_channel_name(loss_channel_prefixes[k], device_name) + "'");
    }
    const double energy = energy_even + energy_odd;
    out = {energy, std::max(1e-8, largest_step * largest_sample)};
    return true;
}

// The same outcome as integrate() from what the channel's writer kept.
bool ConsistencyCheck::take_tally(std::size_t k, const std::string& device_name, const LossChannelTally& tally,
                                  double largest_step, ChannelEnergy& out) {
    if (!time_base_monotonic()) {
        return fail("non-monotonic or non-finite time base while integrating '" +
                    electrothermal_channel_name(loss_channel_prefixes[k], device_name) + "'");
    }
    if (!tally.admissible) {
        return fail("non-finite or negative power sample in '" +
                    electrothermal_channel_name(loss_channel_prefixes[k], device_name) + "'");
    }
    out = {tally.energy, std::max(1e-8, largest_step * tally.largest_sample)};
    return true;
}

// The lengths of the intervals between the samples, checked once for the whole run.
const std::vector<double>& ConsistencyCheck::interval_lengths() {
    if (!steps_ready) {
        const std::vector<double>& time = result.time;
        steps.resize(time.empty() ? 0 : time.size() - 1);
        for (std::size_t k = 1; k < time.size(); ++k) {
            steps[k - 1] = time[k] - time[k - 1];
            monotonic = monotonic && std::isfinite(steps[k - 1]) && steps[k - 1] >= 0.0;
        }
        steps_ready = true;
        time_checked = true;
    }
    return steps;
}

bool ConsistencyCheck::time_base_monotonic() {
    if (!time_checked) {
        const std::vector<double>& time = result.time;
        for (std::size_t k = 1; k < time.size(); ++k) {
            const double step = time[k] - time[k - 1];
            monotonic = monotonic && std::isfinite(step) && step >= 0.0;
        }
        time_checked = true;
    }
    return monotonic;
}

bool ConsistencyCheck::device_losses_agree(std::size_t device, const std::string& device_name, double duration,
                                           double largest_step, double& total_energy, double& total_tolerance) {
    // The channels their writer resolved are read through its pointers; the others are
    // looked up by name.
    const std::array<LossChannelTally, 5>* resolved = device < loss_channels.size() ? &loss_channels[device] : nullptr;
    std::array<const std::vector<double>*, 5> series{};
    for (std::size_t k = 0; k < loss_channel_prefixes.size(); ++k) {
        series[k] = resolved != nullptr && (*resolved)[k].series != nullptr
                        ? resolved_channel((*resolved)[k], k, device_name)
                        : channel(electrothermal_channel_name(loss_channel_prefixes[k], device_name));
        if (series[k] == nullptr) {
            return false;
        }
    }
    std::array<ChannelEnergy, 5> e;
    for (std::size_t k = 0; k < 5; ++k) {
        const LossChannelTally* tally =
            tallied && resolved != nullptr && (*resolved)[k].series == series[k] ? &(*resolved)[k] : nullptr;
        if (tally != nullptr ? !take_tally(k, device_name, *tally, largest_step, e[k])
                             : !integrate(k, device_name, *series[k], largest_step, e[k])) {
            return false;
        }
    }
    const ChannelEnergy& cond = e[0];
    const ChannelEnergy& on = e[1];
    const ChannelEnergy& off = e[2];
    const ChannelEnergy& rr = e[3];
    const ChannelEnergy& loss = e[4];
    const double breakdown_energy = ((cond.energy + on.energy) + off.energy) + rr.energy;
    if (!energy_close(loss.energy, breakdown_energy,
                      std::max(loss.tolerance, cond.tolerance + on.tolerance + off.tolerance + rr.tolerance),
                      duration)) {
        return fail("Ploss channel mismatch against breakdown for component '" + device_name + "'");
    }
    const auto average = [duration](const ChannelEnergy& c) { return duration > 0.0 ? c.energy / duration : 0.0; };
    const auto power_tolerance = [duration](const ChannelEnergy& c) {
        return duration > 0.0 ? c.tolerance / duration : 1e-8;
    };
    const auto powers_agree = [&](const LossBreakdown& breakdown, double total_power, double energy) {
        return close(breakdown.conduction, average(cond), power_tolerance(cond)) &&
               close(breakdown.turn_on, average(on), power_tolerance(on)) &&
               close(breakdown.turn_off, average(off), power_tolerance(off)) &&
               close(breakdown.reverse_recovery, average(rr), power_tolerance(rr)) &&
               close(total_power, average(loss), power_tolerance(loss)) &&
               energy_close(energy, loss.energy, loss.tolerance, duration);
    };

    const ComponentElectrothermalTelemetry* component = find_row(component_rows, device_name);
    if (component == nullptr) {
        return fail("component_electrothermal missing row for component '" + device_name + "'");
    }
    const LossBreakdown component_breakdown{component->conduction, component->turn_on, component->turn_off,
                                            component->reverse_recovery};
    // A loss that overflowed (1e200 V across a resistor) agrees with nothing: say so rather
    // than report a mismatch.
    if (!std::isfinite(component->total_energy) || !std::isfinite(loss.energy)) {
        return fail(overflowed_loss_message(device_name));
    }
    if (!powers_agree(component_breakdown, component->total_loss, component->total_energy)) {
        return fail("component_electrothermal loss mismatch for component '" + device_name + "'");
    }

    if (const LossResult* row = find_row(loss_rows, device_name)) {
        if (!powers_agree(row->breakdown, row->average_power, row->total_energy)) {
            return fail("loss_summary mismatch for component '" + device_name + "'");
        }
    } else {
        const double magnitude = std::abs(loss.energy);
        if (magnitude > 1e-10 && magnitude > 1e-6 * std::max(1.0, magnitude)) {
            return fail("loss_summary missing non-zero component '" + device_name + "'");
        }
    }
    total_energy += loss.energy;
    total_tolerance += loss.tolerance;
    return true;
}

bool ConsistencyCheck::losses_agree() {
    const std::vector<double>& time = result.time;
    const double duration = time.size() >= 2 ? time.back() - time.front() : 0.0;
    // One walk of the time base for its largest step and whether it runs forwards.
    double largest_step = 1e-18;
    bool forwards = true;
    for (std::size_t k = 1; k < time.size(); ++k) {
        const double step = time[k] - time[k - 1];
        if (std::isfinite(step) && step > largest_step) {
            largest_step = step;
        }
        forwards = forwards && std::isfinite(step) && step >= 0.0;
    }
    if (!time_checked) {
        monotonic = forwards;
        time_checked = true;
    }
    double channel_energy = 0.0;
    double channel_tolerance = 0.0;
    for (std::size_t i = 0; i < circuit.connections.size(); ++i) {
        if (!device_losses_agree(i, circuit.connections[i].name, duration, largest_step, channel_energy,
                                 channel_tolerance)) {
            return false;
        }
    }
    if (duration > 0.0 &&
        !energy_close(result.loss_summary.total_loss * duration, channel_energy, std::max(1e-8, channel_tolerance),
                      duration)) {
        return fail("aggregate loss_summary total_loss mismatch against channel energy");
    }
    return true;
}

}  // namespace

ElectrothermalConsistency check_electrothermal_consistency(
    SimulationResult& result, const Circuit& circuit, bool losses_enabled,
    std::span<const std::array<LossChannelTally, 5>> loss_channels, bool tallied) {
    if (!result.success || result.time.empty()) {
        return ElectrothermalConsistency::NotChecked;
    }
    ConsistencyCheck check(result, circuit, loss_channels, tallied);
    if (check.thermal_rows_agree() && (!losses_enabled || check.losses_agree())) {
        return ElectrothermalConsistency::Consistent;
    }
    if (check.failure.empty()) {
        return ElectrothermalConsistency::NotChecked;
    }
    return fail_result(result, check.failure);
}

ElectrothermalConsistency check_loss_totals(SimulationResult& result, const SystemLossSummary& losses) {
    if (!result.success) {
        return ElectrothermalConsistency::NotChecked;
    }
    for (const LossResult& row : losses.device_losses) {
        if (!std::isfinite(row.total_energy)) {
            return fail_result(result, overflowed_loss_message(row.device_name));
        }
    }
    return ElectrothermalConsistency::Consistent;
}

}  // namespace tarvex::v1
