/*
 * Turns the per-device losses and temperatures of a transient run into virtual channels and checks
 * the finished result against them. on_step_accepted adds power times step length into per-device
 * interval energies. on_sample_emit divides each energy by the time since the previous sample, so
 * every loss sample is the average power of the interval it ends, and it appends the device
 * temperatures. Channels and energy buffers are set up lazily on first use. on_finalize, after the
 * loss and thermal summaries are filled, rebuilds component_electrothermal from them and then
 * re-derives energies and temperature statistics from the channels; a mismatch marks the run
 * failed.
 */
#include "tarvex/simulation/runtime/electrothermal_telemetry_module.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/runtime/channel_series.hpp"
#include "tarvex/simulation/runtime/loss_accounting_module.hpp"
#include "tarvex/simulation/runtime/thermal_coupling_module.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/simulation_result.hpp"

namespace tarvex::v1 {
namespace {

// Fill for samples taken before a channel existed, so every series matches result.time in length.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// One of the five loss channels: its name prefix, the component type stored in its metadata, and
// the DeviceLossChannels field that holds its full name.
struct LossChannelKind {
    std::string_view prefix;
    std::string_view component_type;
    std::string DeviceLossChannels::*name;
};

// Channel order everywhere: conduction, turn-on, turn-off, reverse recovery, total.
constexpr std::array<LossChannelKind, 5> loss_channel_kinds{{
    {"Pcond(", "loss_trace_conduction", &DeviceLossChannels::conduction_channel},
    {"Psw_on(", "loss_trace_turn_on", &DeviceLossChannels::turn_on_channel},
    {"Psw_off(", "loss_trace_turn_off", &DeviceLossChannels::turn_off_channel},
    {"Prr(", "loss_trace_reverse_recovery", &DeviceLossChannels::reverse_recovery_channel},
    {"Ploss(", "loss_trace_total", &DeviceLossChannels::total_channel},
}};

// channel_name("Pcond(", "Q1") gives "Pcond(Q1)"; the same call builds names when writing and when
// checking, so the two match.
std::string channel_name(std::string_view prefix, const std::string& device_name) {
    std::string name(prefix);
    name += device_name;
    name += ')';
    return name;
}

// An existing series is reused and existing metadata is kept; only a new name gets metadata from
// the given type, device, domain and unit.
std::vector<double>& create_channel(SimulationResult& result, const std::string& name,
                                    std::string_view component_type, const std::string& device_name,
                                    std::string_view domain, std::string_view unit, std::size_t reserve_count) {
    std::vector<double>& series = find_or_create_channel(result, name, reserve_count);
    if (!result.virtual_channel_metadata.contains(name)) {
        result.virtual_channel_metadata.emplace(
            name, VirtualChannelMetadata{std::string(component_type), name, device_name, std::string(domain),
                                         std::string(unit), {}});
    }
    return series;
}

// At least 1, so for values below 1 the relative floor acts as an absolute one:
// largest_magnitude(0.5, 0.2) is 1.
double largest_magnitude(double a, double b) { return std::max({1.0, std::abs(a), std::abs(b)}); }

// NaN or infinity never matches, not even itself. For approx(100.0, 100.00005), the difference of
// 5e-5 is within 1e-6 times 100, so the result is true.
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
    // With a small tolerance, 0.010 J against 0.011 J over 1 ms becomes 10 W against 11 W, a 1 W
    // difference above 1% of 11, so it fails; compared in joules, the 0.001 difference would pass.
    // A run of no length compares joules directly.
    if (duration > 0.0) {
        return close(a / duration, b / duration, tolerance / duration);
    }
    return close(a, b, tolerance);
}

// Rows by name; a later row of the same name replaces an earlier one.
template <class Row, class Key>
std::unordered_map<std::string_view, const Row*> index_rows(const std::vector<Row>& rows, Key key) {
    // Keys are views into the rows' names, so the rows must stay unchanged while the index is
    // used.
    std::unordered_map<std::string_view, const Row*> index;
    index.reserve(rows.size());
    for (const Row& row : rows) {
        // Assignment, not insert, is what makes a later duplicate win.
        index[row.*key] = &row;
    }
    return index;
}

template <class Row>
const Row* find_row(const std::unordered_map<std::string_view, const Row*>& index, std::string_view name) {
    const auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

// Energy of one loss channel over the run, with the tolerance its sampling allows.
struct ChannelEnergy {
    double energy = 0.0;
    // max(1e-8, largest step times largest finite |sample|): the energy that one longest interval
    // at peak power could shift.
    double tolerance = 0.0;
};

// The checks over a finished result. Each returns false when the check ends there, having
// either recorded a failure detail or found a channel missing (which leaves it unchecked).
class ConsistencyCheck {
public:
    // The three indexes are built once from the result, which must not change while the check is
    // alive.
    ConsistencyCheck(const SimulationResult& result, const Circuit& circuit)
        : result(result),
          circuit(circuit),
          thermal_rows(index_rows(result.thermal_summary.device_temperatures, &DeviceThermalTelemetry::device_name)),
          loss_rows(index_rows(result.loss_summary.device_losses, &LossResult::device_name)),
          component_rows(index_rows(result.component_electrothermal,
                                    &ComponentElectrothermalTelemetry::component_name)) {}

    bool thermal_rows_agree();
    // Checks the five loss channels of each circuit device against the component rows and
    // loss_summary, then checks the summed energy against loss_summary.total_loss.
    bool losses_agree();

    std::string failure;  // empty unless a check failed

private:
    // Always false, so return fail(...) both records the detail and ends the check.
    bool fail(std::string detail) {
        failure = std::move(detail);
        return false;
    }
    const std::vector<double>* channel(const std::string& name);
    bool thermal_row_agrees(const DeviceThermalTelemetry& row);
    bool integrate(const std::string& name, const std::vector<double>& power, double largest_step,
                   ChannelEnergy& out);
    bool device_losses_agree(const std::string& device_name, double duration, double largest_step,
                             double& total_energy, double& total_tolerance);

    const SimulationResult& result;
    const Circuit& circuit;
    std::unordered_map<std::string_view, const DeviceThermalTelemetry*> thermal_rows;
    std::unordered_map<std::string_view, const LossResult*> loss_rows;
    std::unordered_map<std::string_view, const ComponentElectrothermalTelemetry*> component_rows;
};

// nullptr ends the check: a missing channel without failure, a wrong length with one.
const std::vector<double>* ConsistencyCheck::channel(const std::string& name) {
    const auto it = result.virtual_channels.find(name);
    if (it == result.virtual_channels.end()) {
        return nullptr;
    }
    // A channel must hold one value per time sample, which the NaN padding during recording keeps.
    if (it->second.size() != result.time.size()) {
        fail("channel '" + name + "' length mismatch");
        return nullptr;
    }
    return &it->second;
}

bool ConsistencyCheck::thermal_rows_agree() {
    // Summary order, each name once with its last row: the same rows the index holds, in
    // an order that does not depend on hashing.
    for (const DeviceThermalTelemetry& row : result.thermal_summary.device_temperatures) {
        // The pointer comparison skips earlier rows of a duplicated name.
        if (find_row(thermal_rows, row.device_name) == &row && !thermal_row_agrees(row)) {
            return false;
        }
    }
    return true;
}

bool ConsistencyCheck::thermal_row_agrees(const DeviceThermalTelemetry& row) {
    const std::string& name = row.device_name;
    const std::string channel_label = channel_name("T(", name);
    const std::vector<double>* samples = channel(channel_label);
    // With no T( channel the check stops without a failure, so the result is reported as not
    // checked.
    if (samples == nullptr) {
        return false;
    }
    if (samples->empty()) {
        return fail("empty thermal channel '" + channel_label + "'");
    }
    // Non-finite samples fail here, before the statistics they would poison.
    if (!std::all_of(samples->begin(), samples->end(), [](double v) { return std::isfinite(v); })) {
        return fail("non-finite sample in thermal channel '" + channel_label + "'");
    }
    const double last = samples->back();
    const double peak = *std::max_element(samples->begin(), samples->end());
    double sum = 0.0;
    for (double v : *samples) {
        sum += v;
    }
    // The mean is over samples, unweighted by their intervals, and must match the summary's
    // average_temperature within approx.
    const double mean = sum / static_cast<double>(samples->size());
    if (!approx(last, row.final_temperature) || !approx(peak, row.peak_temperature) ||
        !approx(mean, row.average_temperature)) {
        return fail("thermal summary mismatch for component '" + name + "'");
    }
    // A thermal row without a component row fails; finalize_component_electrothermal makes one
    // component row per circuit connection.
    const ComponentElectrothermalTelemetry* component = find_row(component_rows, name);
    if (component == nullptr) {
        return fail("component_electrothermal missing thermal-enabled component '" + name + "'");
    }
    if (!approx(last, component->final_temperature) || !approx(peak, component->peak_temperature) ||
        !approx(mean, component->average_temperature)) {
        return fail("component_electrothermal thermal mismatch for component '" + name + "'");
    }
    return true;
}

// Each sample is the average power of the interval it ends.
bool ConsistencyCheck::integrate(const std::string& name, const std::vector<double>& power, double largest_step,
                                 ChannelEnergy& out) {
    const std::vector<double>& time = result.time;
    double energy = 0.0;
    // Starts at k = 1, because sample 0 ends no interval. Time {0, 1e-6, 3e-6} with power {5, 10,
    // 20} gives 10·1e-6 + 20·2e-6 = 5e-5 J.
    for (std::size_t k = 1; k < power.size(); ++k) {
        const double step = time[k] - time[k - 1];
        if (!std::isfinite(step) || step < 0.0) {
            return fail("non-monotonic or non-finite time base while integrating '" + name + "'");
        }
        // Negative values down to -1e-12 pass as rounding; sample 0 is not checked here.
        if (!std::isfinite(power[k]) || power[k] < -1e-12) {
            return fail("non-finite or negative power sample in '" + name + "'");
        }
        energy += power[k] * step;
    }
    double largest_sample = 0.0;
    for (double p : power) {
        if (std::isfinite(p)) {
            largest_sample = std::max(largest_sample, std::abs(p));
        }
    }
    // With a largest step of 1e-6 s and a peak of 20 W, the tolerance is 2e-5 J.
    out = {energy, std::max(1e-8, largest_step * largest_sample)};
    return true;
}

bool ConsistencyCheck::device_losses_agree(const std::string& device_name, double duration, double largest_step,
                                           double& total_energy, double& total_tolerance) {
    std::array<std::string, 5> names;
    std::array<const std::vector<double>*, 5> series{};
    // A missing loss channel ends the whole check without a failure.
    for (std::size_t k = 0; k < loss_channel_kinds.size(); ++k) {
        names[k] = channel_name(loss_channel_kinds[k].prefix, device_name);
        series[k] = channel(names[k]);
        if (series[k] == nullptr) {
            return false;
        }
    }
    std::array<ChannelEnergy, 5> e;
    for (std::size_t k = 0; k < 5; ++k) {
        if (!integrate(names[k], *series[k], largest_step, e[k])) {
            return false;
        }
    }
    const ChannelEnergy& cond = e[0];
    const ChannelEnergy& on = e[1];
    const ChannelEnergy& off = e[2];
    const ChannelEnergy& rr = e[3];
    const ChannelEnergy& loss = e[4];
    // Summed in the same order and grouping as total_loss in finalize_component_electrothermal.
    const double breakdown_energy = ((cond.energy + on.energy) + off.energy) + rr.energy;
    // The wider of the total channel's own tolerance and the four breakdown tolerances added
    // together.
    if (!energy_close(loss.energy, breakdown_energy,
                      std::max(loss.tolerance, cond.tolerance + on.tolerance + off.tolerance + rr.tolerance),
                      duration)) {
        return fail("Ploss channel mismatch against breakdown for component '" + device_name + "'");
    }
    // Average power over the run; with no duration the averages are 0 and each power tolerance is
    // 1e-8.
    const auto average = [duration](const ChannelEnergy& c) { return duration > 0.0 ? c.energy / duration : 0.0; };
    const auto power_tolerance = [duration](const ChannelEnergy& c) {
        return duration > 0.0 ? c.tolerance / duration : 1e-8;
    };
    // Compares each breakdown power with its channel's average, the total power with Ploss's
    // average, and the energy with Ploss's energy.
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
    // Component rows built by finalize_component_electrothermal copy the loss_summary breakdown,
    // so both are held to the same channel averages.
    if (!powers_agree(component_breakdown, component->total_loss, component->total_energy)) {
        return fail("component_electrothermal loss mismatch for component '" + device_name + "'");
    }

    if (const LossResult* row = find_row(loss_rows, device_name)) {
        if (!powers_agree(row->breakdown, row->average_power, row->total_energy)) {
            return fail("loss_summary mismatch for component '" + device_name + "'");
        }
    } else {
        // A device missing from loss_summary passes only with negligible Ploss energy: the two
        // bounds together fail it above 1e-6 J, so 5e-7 J passes and 2e-6 J fails.
        const double magnitude = std::abs(loss.energy);
        if (magnitude > 1e-10 && magnitude > 1e-6 * std::max(1.0, magnitude)) {
            return fail("loss_summary missing non-zero component '" + device_name + "'");
        }
    }
    // Summed over devices for the aggregate check in losses_agree.
    total_energy += loss.energy;
    total_tolerance += loss.tolerance;
    return true;
}

bool ConsistencyCheck::losses_agree() {
    const std::vector<double>& time = result.time;
    // Measured from the first to the last sample; fewer than two samples give 0, which skips the
    // aggregate check.
    const double duration = time.size() >= 2 ? time.back() - time.front() : 0.0;
    // Only finite positive intervals count; the tiny start value keeps the step non-zero when none
    // do.
    double largest_step = 1e-18;
    for (std::size_t k = 1; k < time.size(); ++k) {
        const double step = time[k] - time[k - 1];
        if (std::isfinite(step) && step > largest_step) {
            largest_step = step;
        }
    }
    double channel_energy = 0.0;
    double channel_tolerance = 0.0;
    // Every circuit connection, in circuit order; the first device whose check stops ends the
    // whole check.
    for (const DeviceConnection& device : circuit.connections) {
        if (!device_losses_agree(device.name, duration, largest_step, channel_energy, channel_tolerance)) {
            return false;
        }
    }
    // total_loss is read as a power, so it is multiplied by the duration and compared with the
    // summed channel energies.
    if (duration > 0.0 &&
        !energy_close(result.loss_summary.total_loss * duration, channel_energy, std::max(1e-8, channel_tolerance),
                      duration)) {
        return fail("aggregate loss_summary total_loss mismatch against channel energy");
    }
    return true;
}

}  // namespace

// Holds pointers to its arguments, which must outlive it; the enabled flags are read once here.
// last_sample_time starts at the run start, so the first sample's interval begins there.
ElectrothermalTelemetryModule::ElectrothermalTelemetryModule(const Circuit& circuit, const SimulationOptions& options,
                                                             const LossAccountingModule& loss_module,
                                                             const ThermalCouplingModule& thermal_module,
                                                             SimulationResult& result, std::size_t reserve_count,
                                                             double start_time)
    : circuit(&circuit),
      loss_module(&loss_module),
      thermal_module(&thermal_module),
      result(&result),
      reserve_count(reserve_count),
      losses_enabled(options.enable_losses),
      loss_active(loss_module.enabled),
      thermal_active(thermal_module.enabled),
      last_sample_time(start_time) {}

// NaN, infinity and negative power count as 0, which keeps interval energies finite and
// non-negative.
double ElectrothermalTelemetryModule::sanitize_power(double power) {
    return std::isfinite(power) && power >= 0.0 ? power : 0.0;
}

void ElectrothermalTelemetryModule::push_series_value(std::vector<double>& series, double value) {
    append_channel_value(series, value, result->backend_telemetry);
}

void ElectrothermalTelemetryModule::ensure_prefix(std::vector<double>& series, std::size_t sample_count,
                                                  double fill) {
    pad_channel_prefix(series, sample_count, fill, result->backend_telemetry);
}

// Same order as loss_channel_kinds, so index k names one kind in both.
std::array<std::vector<double>*, 5> ElectrothermalTelemetryModule::interval_energies() {
    return {&interval_conduction_energy, &interval_turn_on_energy, &interval_turn_off_energy,
            &interval_reverse_recovery_energy, &interval_total_energy};
}

void ElectrothermalTelemetryModule::initialize_loss_interval() {
    if (!loss_active) {
        return;
    }
    for (std::vector<double>* energy : interval_energies()) {
        // Sized by num_devices(); readers bound-check each device index against these sizes.
        energy->assign(circuit->num_devices(), 0.0);
    }
    loss_interval_ready = true;
}

void ElectrothermalTelemetryModule::initialize_loss_channels() {
    if (!loss_active || loss_channels_ready) {
        return;
    }
    const std::size_t devices = circuit->connections.size();
    loss_channels.reserve(devices);
    loss_series.reserve(devices);
    if (reserve_count > 0) {
        // Bucket room for five new series per device, so creating them does not rehash repeatedly.
        result->virtual_channels.reserve(result->virtual_channels.size() + 5 * devices);
    }
    for (std::size_t i = 0; i < devices; ++i) {
        const std::string& device_name = circuit->connections[i].name;
        DeviceLossChannels record;
        record.device_index = i;
        std::array<std::vector<double>*, 5> series{};
        for (std::size_t k = 0; k < loss_channel_kinds.size(); ++k) {
            const LossChannelKind& kind = loss_channel_kinds[k];
            // Writes the channel name into the record field this kind points to.
            std::string& name = record.*kind.name;
            name = channel_name(kind.prefix, device_name);
            // The series pointers stay valid as more channels are added, since unordered_map keeps
            // its elements in place on rehash.
            series[k] = &create_channel(*result, name, kind.component_type, device_name, "loss", "W", reserve_count);
        }
        loss_channels.push_back(std::move(record));
        loss_series.push_back(series);
    }
    loss_channels_ready = true;
}

void ElectrothermalTelemetryModule::initialize_thermal_channels() {
    if (!thermal_active || thermal_channels_ready) {
        return;
    }
    const std::size_t devices = circuit->connections.size();
    thermal_channels.reserve(devices);
    thermal_series.reserve(devices);
    if (reserve_count > 0) {
        result->virtual_channels.reserve(result->virtual_channels.size() + devices);
    }
    for (std::size_t i = 0; i < devices; ++i) {
        // Only devices the thermal module enables get a T( channel; thermal_channels keeps each
        // one's device index for reading its temperature.
        if (!thermal_module->is_device_enabled(i)) {
            continue;
        }
        const std::string& device_name = circuit->connections[i].name;
        std::string name = channel_name("T(", device_name);
        thermal_series.push_back(
            &create_channel(*result, name, "thermal_trace", device_name, "thermal", "degC", reserve_count));
        thermal_channels.push_back({i, std::move(name)});
    }
    thermal_channels_ready = true;
}

void ElectrothermalTelemetryModule::on_step_accepted(double dt) {
    // A NaN step would poison every interval energy; it counts as no step.
    if (!(dt > 0.0) || !loss_active) {
        return;
    }
    if (!loss_interval_ready) {
        initialize_loss_interval();
    }
    const std::array<std::span<const double>, 5> powers{
        loss_module->last_device_conduction_power(), loss_module->last_device_turn_on_power(),
        loss_module->last_device_turn_off_power(), loss_module->last_device_reverse_recovery_power(),
        loss_module->last_device_power()};
    const std::array<std::vector<double>*, 5> energies = interval_energies();
    // Bounded by every buffer's size, and a device past the end of a power span adds 0. A step of
    // 1e-6 s at 3 W conduction adds 3e-6 J.
    const std::size_t devices = interval_total_energy.size();
    for (std::size_t k = 0; k < powers.size(); ++k) {
        std::vector<double>& energy = *energies[k];
        const std::span<const double> power = powers[k];
        for (std::size_t i = 0; i < devices && i < energy.size(); ++i) {
            energy[i] += dt * sanitize_power(i < power.size() ? power[i] : 0.0);
        }
    }
}

void ElectrothermalTelemetryModule::sample_loss_channels(double t, std::size_t sample_count) {
    if (!loss_active) {
        return;
    }
    if (!loss_channels_ready) {
        initialize_loss_channels();
    }
    if (!loss_interval_ready) {
        initialize_loss_interval();
    }
    // The interval since the previous sample, or since the run start for the first sample.
    const double h = t - last_sample_time;
    const bool interval_valid = std::isfinite(h) && h > 0.0;
    const std::array<std::vector<double>*, 5> energies = interval_energies();
    for (std::size_t r = 0; r < loss_channels.size(); ++r) {
        const std::size_t device = loss_channels[r].device_index;
        for (std::size_t k = 0; k < energies.size(); ++k) {
            const std::vector<double>& energy = *energies[k];
            // Average power over the interval: 3e-6 J over h = 2e-6 s writes 1.5 W. An invalid
            // interval writes 0.
            const double value = interval_valid && device < energy.size() ? energy[device] / h : 0.0;
            std::vector<double>& series = *loss_series[r][k];
            // The NaN fill keeps each value at its sample's index when the channel starts late.
            ensure_prefix(series, sample_count, nan_value);
            push_series_value(series, value);
        }
    }
    // An interval of zero length writes 0 and keeps its energy for the next sample.
    if (interval_valid) {
        for (std::vector<double>* energy : energies) {
            std::fill(energy->begin(), energy->end(), 0.0);
        }
    }
    // Moves on even when the interval was invalid, while that interval's energy stays.
    last_sample_time = t;
}

void ElectrothermalTelemetryModule::sample_thermal_channels(std::size_t sample_count) {
    if (!thermal_active) {
        return;
    }
    if (!thermal_channels_ready) {
        initialize_thermal_channels();
    }
    for (std::size_t r = 0; r < thermal_channels.size(); ++r) {
        std::vector<double>& series = *thermal_series[r];
        ensure_prefix(series, sample_count, nan_value);
        // The temperature at sample time, not an interval average.
        push_series_value(series, thermal_module->device_temperature(thermal_channels[r].device_index));
    }
}

void ElectrothermalTelemetryModule::on_sample_emit(double t, std::size_t sample_count) {
    // Each sampler also checks its own flag, so a disabled one adds nothing.
    if (loss_active || thermal_active) {
        sample_loss_channels(t, sample_count);
        sample_thermal_channels(sample_count);
    }
}

void ElectrothermalTelemetryModule::finalize_component_electrothermal() {
    std::vector<ComponentElectrothermalTelemetry>& rows = result->component_electrothermal;
    // Rows are rebuilt from scratch, one per circuit connection, from the summaries, which must be
    // filled before this runs.
    rows.clear();
    rows.reserve(circuit->connections.size());
    const auto loss_rows = index_rows(result->loss_summary.device_losses, &LossResult::device_name);
    const auto thermal_rows =
        index_rows(result->thermal_summary.device_temperatures, &DeviceThermalTelemetry::device_name);
    const double ambient = result->thermal_summary.ambient;
    for (const DeviceConnection& device : circuit->connections) {
        ComponentElectrothermalTelemetry& row = rows.emplace_back();
        row.component_name = device.name;
        // Ambient until a thermal row overrides it; the loss fields keep their defaults when the
        // device has no loss row.
        row.final_temperature = ambient;
        row.peak_temperature = ambient;
        row.average_temperature = ambient;
        if (const LossResult* loss = find_row(loss_rows, device.name)) {
            row.conduction = loss->breakdown.conduction;
            row.turn_on = loss->breakdown.turn_on;
            row.turn_off = loss->breakdown.turn_off;
            row.reverse_recovery = loss->breakdown.reverse_recovery;
            // The sum of the four average powers, not loss->average_power.
            row.total_loss = ((row.conduction + row.turn_on) + row.turn_off) + row.reverse_recovery;
            row.total_energy = loss->total_energy;
            row.average_power = loss->average_power;
            row.peak_power = loss->peak_power;
        }
        if (const DeviceThermalTelemetry* thermal = find_row(thermal_rows, device.name)) {
            row.thermal_enabled = thermal->enabled;
            row.final_temperature = thermal->final_temperature;
            row.peak_temperature = thermal->peak_temperature;
            row.average_temperature = thermal->average_temperature;
        }
    }
}

ElectrothermalConsistency ElectrothermalTelemetryModule::validate_electrothermal_consistency() {
    SimulationResult& r = *result;
    // A failed run, or one with no samples, is left as it is.
    if (!r.success || r.time.empty()) {
        return ElectrothermalConsistency::NotChecked;
    }
    ConsistencyCheck check(r, *circuit);
    // The loss check runs only when the options enable losses, and only after the thermal check
    // passes.
    const bool agrees = check.thermal_rows_agree() && (!losses_enabled || check.losses_agree());
    if (agrees) {
        return ElectrothermalConsistency::Consistent;
    }
    // False without a failure means a check stopped at a missing channel.
    if (check.failure.empty()) {
        return ElectrothermalConsistency::NotChecked;
    }
    // A mismatch turns the run into a failure in success, status, diagnostic, message and failure
    // reason.
    r.success = false;
    r.final_status = SolverStatus::NumericalError;
    r.diagnostic = SimulationDiagnosticCode::TransientStepFailure;
    r.message = "Electrothermal consistency failure: " + check.failure;
    r.backend_telemetry.failure_reason = "electrothermal_consistency_failure";
    return ElectrothermalConsistency::Inconsistent;
}

ElectrothermalConsistency ElectrothermalTelemetryModule::on_finalize() {
    // Rows come first because the consistency check reads component_electrothermal.
    finalize_component_electrothermal();
    return validate_electrothermal_consistency();
}

}  // namespace tarvex::v1
