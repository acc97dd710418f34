#include "tarvex/simulation/thermal/electrothermal_telemetry_module.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/runtime/channel_series.hpp"
#include "tarvex/simulation/thermal/electrothermal_names.hpp"
#include "tarvex/simulation/losses/loss_accounting_module.hpp"
#include "tarvex/simulation/thermal/thermal_coupling_module.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/records/simulation_result.hpp"
#include "tarvex/simulation/records/stored_text.hpp"

namespace tarvex::v1 {
namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

struct LossChannelKind {
    std::string_view component_type;
    std::string DeviceLossChannels::*name;
};

// In the order of loss_channel_prefixes.
constexpr std::array<LossChannelKind, 5> loss_channel_kinds{{
    {"loss_trace_conduction", &DeviceLossChannels::conduction_channel},
    {"loss_trace_turn_on", &DeviceLossChannels::turn_on_channel},
    {"loss_trace_turn_off", &DeviceLossChannels::turn_off_channel},
    {"loss_trace_reverse_recovery", &DeviceLossChannels::reverse_recovery_channel},
    {"loss_trace_total", &DeviceLossChannels::total_channel},
}};

// The series of a channel, created with its record when missing; a series created here is
// added to `created`, to be reserved once every channel exists, and what it adds is
// counted in `texts`.
std::vector<double>& create_channel(SimulationResult& result, const std::string& name,
                                    std::string_view component_type, const std::string& device_name,
                                    std::string_view domain, std::string_view unit,
                                    std::vector<std::vector<double>*>& created, AddedChannelTexts& texts) {
    const auto [channel, added_series] = result.virtual_channels.try_emplace(name);
    if (added_series) {
        created.push_back(&channel->second);
        ++texts.channels;
        texts.bytes += text_heap_bytes(channel->first);
    }
    // One look-up; the record is built only when the name has none.
    const auto [it, added] = result.virtual_channel_metadata.try_emplace(name);
    if (added) {
        it->second = VirtualChannelMetadata{std::string(component_type), name, device_name, std::string(domain),
                                            std::string(unit), {}};
        ++texts.metadata;
        texts.bytes += metadata_text_bytes(it->first, it->second);
    }
    return channel->second;
}

// A new series reserves the values of the run's samples (not counted as a reallocation).
// Reserved after all the channels are made, the map's entries lie together in memory
// rather than each between two series, which every walk over the map then feels.
void reserve_created(std::vector<std::vector<double>*>& created, std::size_t reserve_count) {
    if (reserve_count > 0) {
        for (std::vector<double>* series : created) {
            if (reserve_count > series->capacity()) {
                series->reserve(reserve_count);
            }
        }
    }
}

}  // namespace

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

double ElectrothermalTelemetryModule::sanitize_power(double power) {
    // Written as comparisons so that the per-step loop vectorises: NaN fails both.
    return power >= 0.0 && power <= std::numeric_limits<double>::max() ? power : 0.0;
}

void ElectrothermalTelemetryModule::push_series_value(std::vector<double>& series, double value) {
    append_channel_value(series, value, result->backend_telemetry);
}

void ElectrothermalTelemetryModule::ensure_prefix(std::vector<double>& series, std::size_t sample_count,
                                                  double fill) {
    pad_channel_prefix(series, sample_count, fill, result->backend_telemetry);
}

void ElectrothermalTelemetryModule::initialize_loss_interval() {
    if (!loss_active) {
        return;
    }
    interval_energy.assign(loss_kinds * circuit->num_devices(), 0.0);
    entry_active.assign(interval_energy.size(), 0);
    ++entry_generation;
    loss_interval_ready = true;
}

void ElectrothermalTelemetryModule::initialize_loss_channels() {
    if (!loss_active || loss_channels_ready) {
        return;
    }
    const std::size_t devices = circuit->connections.size();
    loss_channels.reserve(devices);
    loss_series.reserve(devices);
    loss_series_device.reserve(devices);
    loss_tally.reserve(devices);
    written_series.reserve(written_series.size() + loss_kinds * devices);
    // Sized here so that an entry that turns active later costs no allocation.
    zero_series.reserve(loss_kinds * devices);
    active_entries.reserve(loss_kinds * circuit->num_devices());
    record_covered.reserve(loss_kinds * circuit->num_devices());
    // Only the part the active entries use is ever touched.
    staged_values.reserve(staged_depth * loss_kinds * devices);
    if (reserve_count > 0) {
        result->virtual_channels.reserve(result->virtual_channels.size() + 5 * devices);
    }
    // Grown once, not rehashed step by step as the channels' records arrive.
    result->virtual_channel_metadata.reserve(result->virtual_channel_metadata.size() + loss_kinds * devices);
    std::vector<std::vector<double>*> created;
    created.reserve(loss_kinds * devices);
    // A series that held values before this run was not written by it alone.
    bool all_empty = true;
    for (std::size_t i = 0; i < devices; ++i) {
        const std::string& device_name = circuit->connections[i].name;
        DeviceLossChannels record;
        record.device_index = i;
        std::array<std::vector<double>*, 5> series{};
        for (std::size_t k = 0; k < loss_channel_kinds.size(); ++k) {
            const LossChannelKind& kind = loss_channel_kinds[k];
            std::string& name = record.*kind.name;
            name = electrothermal_channel_name(loss_channel_prefixes[k], device_name);
            series[k] =
                &create_channel(*result, name, kind.component_type, device_name, "loss", "W", created, added_texts);
            all_empty = all_empty && series[k]->empty();
            written_series.push_back(series[k]);
        }
        loss_channels.push_back(std::move(record));
        loss_series.push_back(series);
        loss_series_device.push_back(i);
        std::array<LossChannelTally, 5>& tally = loss_tally.emplace_back();
        for (std::size_t k = 0; k < series.size(); ++k) {
            tally[k].series = series[k];
        }
    }
    loss_tally_valid = loss_series_samples == 0 && all_empty;
    reserve_created(created, reserve_count);
    std::sort(written_series.begin(), written_series.end(), std::less<>());
    loss_channels_ready = true;
}

void ElectrothermalTelemetryModule::initialize_thermal_channels() {
    if (!thermal_active || thermal_channels_ready) {
        return;
    }
    const std::size_t devices = circuit->connections.size();
    thermal_channels.reserve(devices);
    thermal_series.reserve(devices);
    written_series.reserve(written_series.size() + devices);
    if (reserve_count > 0) {
        result->virtual_channels.reserve(result->virtual_channels.size() + devices);
    }
    result->virtual_channel_metadata.reserve(result->virtual_channel_metadata.size() + devices);
    std::vector<std::vector<double>*> created;
    created.reserve(devices);
    for (std::size_t i = 0; i < devices; ++i) {
        if (!thermal_module->is_device_enabled(i)) {
            continue;
        }
        const std::string& device_name = circuit->connections[i].name;
        std::string name = electrothermal_channel_name(thermal_channel_prefix, device_name);
        thermal_series.push_back(
            &create_channel(*result, name, "thermal_trace", device_name, "thermal", "degC", created, added_texts));
        written_series.push_back(thermal_series.back());
        thermal_channels.push_back({i, std::move(name)});
    }
    reserve_created(created, reserve_count);
    std::sort(written_series.begin(), written_series.end(), std::less<>());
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
    // Without a loss service there are no powers to add.
    const LossService* service = loss_module->service();
    if (service == nullptr) {
        return;
    }
    const std::size_t devices = interval_energy.size() / loss_kinds;
    double* energy = interval_energy.data();
    // Devices whose powers stay 0 add nothing: only the others are visited when the loss
    // account names them, and the switching powers only of the devices that showed some.
    const std::vector<std::size_t>* powered = service->powered_devices();
    const std::vector<std::size_t>* switching = powered != nullptr ? service->switching_devices() : nullptr;
    // A span shorter than the devices leaves the rest without power.
    const auto count_of = [devices](std::span<const double> powers) { return std::min(devices, powers.size()); };
    const auto add = [&](const std::vector<std::size_t>* visited, auto&& add_device) {
        if (visited != nullptr) {
            for (const std::size_t i : *visited) {
                add_device(i);
            }
        } else {
            for (std::size_t i = 0; i < devices; ++i) {
                add_device(i);
            }
        }
    };
    // Conduction and total together: both follow every powered device.
    const std::span<const double> conduction = service->last_device_conduction_power();
    const std::span<const double> total = service->last_device_power();
    const std::size_t conduction_count = count_of(conduction);
    const std::size_t total_count = count_of(total);
    const char* active = entry_active.data();
    const auto add_power = [&](std::size_t entry, double power) {
        energy[entry] += dt * sanitize_power(power);
        if (!active[entry]) [[unlikely]] {
            activate_entry(entry);
        }
    };
    add(powered, [&](std::size_t i) {
        if (i < conduction_count) {
            add_power(loss_kinds * i, conduction[i]);
        }
        if (i < total_count) {
            add_power(loss_kinds * i + 4, total[i]);
        }
    });
    if (switching == nullptr || !switching->empty()) {
        const std::array<std::span<const double>, 3> powers{service->last_device_turn_on_power(),
                                                             service->last_device_turn_off_power(),
                                                             service->last_device_reverse_recovery_power()};
        const std::array<std::size_t, 3> counts{count_of(powers[0]), count_of(powers[1]), count_of(powers[2])};
        add(switching != nullptr ? switching : powered, [&](std::size_t i) {
            for (std::size_t k = 0; k < powers.size(); ++k) {
                if (i < counts[k]) {
                    add_power(loss_kinds * i + 1 + k, powers[k][i]);
                }
            }
        });
    }
}

// The values written are interval energies, sums of non-negative terms, over a positive h:
// the tally needs no sign test, and a non-finite value shows in its energy or largest
// sample. write(j, series, value) takes the value of active entry j.
template <class Write>
void ElectrothermalTelemetryModule::write_active_entries(double h, bool interval_valid, Write&& write) {
    double* energy = interval_energy.data();
    const ActiveEntry* entries = active_entries.data();
    if (interval_valid) {
        const bool tally = loss_tally_valid;
        for (std::size_t j = 0; j < active_series; ++j) {
            const ActiveEntry& entry = entries[j];
            // An interval an after-edge sample took more from than its steps brought shows
            // nothing and passes the rest on.
            const double owed = energy[entry.energy];
            const double value = owed > 0.0 ? owed / h : 0.0;
            energy[entry.energy] = owed > 0.0 ? 0.0 : owed;
            write(j, *entry.series, value);
            if (tally) {
                entry.tally->energy += value * h;
                entry.tally->largest_sample = std::max(entry.tally->largest_sample, value);
            }
        }
        for (std::size_t j = active_series; j < active_entries.size(); ++j) {
            energy[entries[j].energy] = 0.0;
        }
    } else {
        for (std::size_t j = 0; j < active_series; ++j) {
            write(j, *entries[j].series, 0.0);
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
    const double h = t - last_sample_time;
    const bool interval_valid = std::isfinite(h) && h > 0.0;
    // The tallies follow the channels only while each sample lands at its place on the
    // run's time base.
    loss_tally_valid = loss_tally_valid && loss_series_samples + 1 == sample_count &&
                       result->time.size() == sample_count && result->time.back() == t;
    // Every sample writes every loss channel, the one series of a whole run that grows
    // with the samples: the series that already hold every earlier sample and have room
    // take the value directly, and those whose energy no step added to take 0.
    if (loss_series_room > 0 && loss_series_samples + 1 == sample_count) {
        if (!lists_ready || lists_generation != entry_generation || lists_records != loss_series.size()) {
            refresh_sample_lists();
        }
        // Most series of a run take 0: unrolled, an append costs little more than its store.
        // Held back, the zeros and the staged values take no room the lock step has not
        // counted.
        if (defer_sample_writes) {
            ++deferred_zero_samples;
            double* staged = staged_values.data() + staged_samples * active_series;
            write_active_entries(h, interval_valid,
                                 [staged](std::size_t j, std::vector<double>&, double value) { staged[j] = value; });
            if (++staged_samples == staged_depth) {
                write_staged_samples();
            }
        } else {
#pragma GCC unroll 8
            for (std::vector<double>* series : zero_series) {
                series->push_back(0.0);
            }
            write_active_entries(h, interval_valid, [](std::size_t, std::vector<double>& series, double value) {
                series.push_back(value);
            });
        }
        if (loss_tally_valid) {
            loss_tally_time = t;
        }
        --loss_series_room;
        ++loss_series_samples;
        last_sample_time = t;
        return;
    }
    write_loss_series_one_by_one(t, sample_count, h, interval_valid);
}

void ElectrothermalTelemetryModule::write_loss_series_one_by_one(double t, std::size_t sample_count, double h,
                                                                 bool interval_valid) {
    complete_loss_series();
    const double* energy = interval_energy.data();
    const std::size_t records = loss_series.size();
    const std::array<std::vector<double>*, 5>* series_of = loss_series.data();
    const std::size_t* device_of = loss_series_device.data();
    const std::size_t energy_devices = interval_valid ? interval_energy.size() / loss_kinds : 0;
    std::size_t room = std::numeric_limits<std::size_t>::max();
    bool lock_step = true;
    for (std::size_t k = 0; k < loss_kinds; ++k) {
        for (std::size_t r = 0; r < records; ++r) {
            const std::size_t device = device_of[r];
            std::vector<double>& series = *series_of[r][k];
            loss_tally_valid = loss_tally_valid && series.size() + 1 == sample_count;
            ensure_prefix(series, sample_count, nan_value);
            push_series_value(series,
                              device < energy_devices ? std::max(energy[loss_kinds * device + k], 0.0) / h : 0.0);
            room = std::min(room, series.capacity() - series.size());
            lock_step = lock_step && series.size() == sample_count;
        }
    }
    loss_series_samples = sample_count;
    loss_series_room = lock_step && records > 0 ? room : 0;
    tally_loss_sample(sample_count, interval_valid, h);
    // An interval of zero length writes 0 and keeps its energy for the next sample, and so
    // does one an after-edge sample took more from than its steps brought.
    if (interval_valid) {
        for (double& energy_left : interval_energy) {
            energy_left = std::min(energy_left, 0.0);
        }
    }
    last_sample_time = t;
}

// Sums as the check integrates: each sample after the first closes its interval of the
// time base, whose length is h here. An interval of no length (0 written) adds nothing, and
// a time base that runs backwards fails the check before any sample is looked at.
void ElectrothermalTelemetryModule::tally_loss_sample(std::size_t sample_count, bool interval_valid, double h) {
    if (!loss_tally_valid) {
        return;
    }
    loss_tally_time = result->time.back();
    const auto tally_device = [&](std::size_t device) {
        if (device >= loss_tally.size()) {
            return;
        }
        for (LossChannelTally& tally : loss_tally[device]) {
            const double power = tally.series->back();
            if (sample_count == 1) {
                tally.largest_sample = std::isfinite(power) ? std::abs(power) : 0.0;
            } else if (interval_valid) {
                tally.energy += power * h;
                tally.admissible = tally.admissible && power >= -1e-12 && power <= std::numeric_limits<double>::max();
                tally.largest_sample = std::max(tally.largest_sample, std::abs(power));
            }
        }
    };
    // The channels of the other devices hold zeros, which add nothing.
    if (const std::vector<std::size_t>* powered = loss_module->powered_devices()) {
        for (const std::size_t device : *powered) {
            tally_device(device);
        }
    } else {
        for (std::size_t device = 0; device < loss_tally.size(); ++device) {
            tally_device(device);
        }
    }
}

void ElectrothermalTelemetryModule::activate_entry(std::size_t entry) {
    entry_active[entry] = 1;
    ++entry_generation;
}

void ElectrothermalTelemetryModule::complete_loss_series() {
    if (staged_samples > 0) {
        write_staged_samples();
    }
    if (deferred_zero_samples == 0) {
        return;
    }
    for (std::vector<double>* series : zero_series) {
        series->insert(series->end(), deferred_zero_samples, 0.0);
    }
    deferred_zero_samples = 0;
}

void ElectrothermalTelemetryModule::write_staged_samples() {
    const std::size_t width = active_series;
    const std::size_t count = staged_samples;
    const double* staged = staged_values.data();
    std::array<double, staged_depth> values;
    for (std::size_t j = 0; j < width; ++j) {
        for (std::size_t s = 0; s < count; ++s) {
            values[s] = staged[s * width + j];
        }
        std::vector<double>& series = *active_entries[j].series;
        series.insert(series.end(), values.begin(), values.begin() + count);
    }
    staged_samples = 0;
}

void ElectrothermalTelemetryModule::refresh_sample_lists() {
    // The zeros and staged values owed are owed to the series of the lists about to be
    // replaced.
    complete_loss_series();
    const std::size_t records = loss_series.size();
    const std::size_t entries = entry_active.size();
    zero_series.clear();
    active_entries.clear();
    // The entries of devices without channels are only cleared at each sample.
    std::vector<char>& covered = record_covered;
    covered.assign(entries, 0);
    for (std::size_t r = 0; r < records; ++r) {
        for (std::size_t k = 0; k < loss_kinds; ++k) {
            const std::size_t entry = loss_kinds * loss_series_device[r] + k;
            if (entry < entries && entry_active[entry]) {
                active_entries.push_back({entry, loss_series[r][k], &loss_tally[r][k]});
                covered[entry] = 1;
            } else {
                zero_series.push_back(loss_series[r][k]);
            }
        }
    }
    active_series = active_entries.size();
    for (std::size_t entry = 0; entry < entries; ++entry) {
        if (entry_active[entry] && !covered[entry]) {
            active_entries.push_back({entry, nullptr, nullptr});
        }
    }
    // Within the room reserved with the channels: an entry that turns active later costs no
    // allocation.
    staged_values.resize(staged_depth * active_series);
    lists_generation = entry_generation;
    lists_records = records;
    lists_ready = true;
}

bool ElectrothermalTelemetryModule::tallies_finite() const {
    for (const std::array<LossChannelTally, 5>& device : loss_tally) {
        for (const LossChannelTally& channel : device) {
            if (!std::isfinite(channel.energy) || !std::isfinite(channel.largest_sample)) {
                return false;
            }
        }
    }
    return true;
}

void ElectrothermalTelemetryModule::sample_thermal_channels(std::size_t sample_count) {
    if (!thermal_active) {
        return;
    }
    if (!thermal_channels_ready) {
        initialize_thermal_channels();
    }
    const std::size_t records = std::min(thermal_channels.size(), thermal_series.size());
    for (std::size_t r = 0; r < records; ++r) {
        std::vector<double>& series = *thermal_series[r];
        ensure_prefix(series, sample_count, nan_value);
        push_series_value(series, thermal_module->device_temperature(thermal_channels[r].device_index));
    }
}

void ElectrothermalTelemetryModule::on_sample_emit(double t, std::size_t sample_count) {
    if (loss_active || thermal_active) {
        sample_loss_channels(t, sample_count);
        sample_thermal_channels(sample_count);
    }
}

void ElectrothermalTelemetryModule::on_sample_after_edge(double t, std::size_t sample_count,
                                                         std::span<const double> conduction_power) {
    if (loss_active) {
        if (!loss_channels_ready) {
            initialize_loss_channels();
        }
        if (!loss_interval_ready) {
            initialize_loss_interval();
        }
        complete_loss_series();
        const double h = t - last_sample_time;
        const bool interval_valid = std::isfinite(h) && h > 0.0;
        std::size_t room = std::numeric_limits<std::size_t>::max();
        bool lock_step = true;
        for (std::size_t r = 0; r < loss_series.size(); ++r) {
            const std::size_t device = loss_series_device[r];
            const double power = device < conduction_power.size() ? sanitize_power(conduction_power[device]) : 0.0;
            for (std::size_t k = 0; k < loss_kinds; ++k) {
                // Conduction and total; the switching kinds show nothing over the interval.
                const double value = k == 0 || k == loss_kinds - 1 ? power : 0.0;
                std::vector<double>& series = *loss_series[r][k];
                loss_tally_valid = loss_tally_valid && series.size() + 1 == sample_count;
                ensure_prefix(series, sample_count, nan_value);
                push_series_value(series, value);
                room = std::min(room, series.capacity() - series.size());
                lock_step = lock_step && series.size() == sample_count;
                const std::size_t entry = loss_kinds * device + k;
                if (interval_valid && value != 0.0 && entry < interval_energy.size()) {
                    interval_energy[entry] -= value * h;
                    if (!entry_active[entry]) {
                        activate_entry(entry);
                    }
                }
            }
        }
        loss_series_samples = sample_count;
        loss_series_room = lock_step && !loss_series.empty() ? room : 0;
        tally_loss_sample(sample_count, interval_valid, h);
        last_sample_time = t;
    }
    sample_thermal_channels(sample_count);
}

void ElectrothermalTelemetryModule::finalize_component_electrothermal() {
    std::vector<ComponentElectrothermalTelemetry>& rows = result->component_electrothermal;
    rows.clear();
    rows.reserve(circuit->connections.size());
    const auto loss_rows = index_rows_by_name(result->loss_summary.device_losses, &LossResult::device_name);
    const auto thermal_rows =
        index_rows_by_name(result->thermal_summary.device_temperatures, &DeviceThermalTelemetry::device_name);
    const double ambient = result->thermal_summary.ambient;
    for (const DeviceConnection& device : circuit->connections) {
        ComponentElectrothermalTelemetry& row = rows.emplace_back();
        row.component_name = device.name;
        row.final_temperature = ambient;
        row.peak_temperature = ambient;
        row.average_temperature = ambient;
        if (const LossResult* loss = find_row(loss_rows, device.name)) {
            row.conduction = loss->breakdown.conduction;
            row.turn_on = loss->breakdown.turn_on;
            row.turn_off = loss->breakdown.turn_off;
            row.reverse_recovery = loss->breakdown.reverse_recovery;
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
    return check_electrothermal_consistency(*result, *circuit, losses_enabled);
}

// Right after the run nothing else has touched the loss channels: the check reads them
// through the series resolved when they were made, and when the tallies still follow them
// it takes those instead of integrating every channel again.
ElectrothermalConsistency ElectrothermalTelemetryModule::on_finalize() {
    complete_loss_series();
    finalize_component_electrothermal();
    const std::vector<double>& time = result->time;
    const bool tallied = loss_tally_valid && loss_series_samples == time.size() && !time.empty() &&
                         time.back() == loss_tally_time && tallies_finite();
    return check_electrothermal_consistency(*result, *circuit, losses_enabled, loss_tally, tallied);
}

}  // namespace tarvex::v1
