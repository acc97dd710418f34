#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tarvex/simulation/thermal/electrothermal_consistency.hpp"

namespace tarvex::v1 {

class Circuit;
class LossAccountingModule;
class ThermalCouplingModule;
struct SimulationOptions;
struct SimulationResult;

struct DeviceLossChannels {
    std::size_t device_index = 0;
    std::string conduction_channel;        // "Pcond(name)"
    std::string turn_on_channel;           // "Psw_on(name)"
    std::string turn_off_channel;          // "Psw_off(name)"
    std::string reverse_recovery_channel;  // "Prr(name)"
    std::string total_channel;             // "Ploss(name)"
};

struct DeviceThermalChannel {
    std::size_t device_index = 0;
    std::string channel;  // "T(name)"
};

// The channel series and metadata records a module added to a result, and the heap bytes
// of their texts (text_heap_bytes, metadata_text_bytes), counted as they were made: the
// output budget need not walk hundreds of thousands of them again.
struct AddedChannelTexts {
    std::size_t channels = 0;
    std::size_t metadata = 0;
    double bytes = 0.0;
};

// Per-device loss channels (average power over each output interval) and temperature
// channels of a transient run, the per-device electrothermal rows at its end, and the
// check that channels, summaries and rows agree.
class ElectrothermalTelemetryModule {
public:
    ElectrothermalTelemetryModule(const Circuit& circuit, const SimulationOptions& options,
                                  const LossAccountingModule& loss_module, const ThermalCouplingModule& thermal_module,
                                  SimulationResult& result, std::size_t reserve_count, double start_time);

    // Negative and non-finite step powers count as no power.
    static double sanitize_power(double power);
    void push_series_value(std::vector<double>& series, double value);
    void ensure_prefix(std::vector<double>& series, std::size_t sample_count, double fill);
    void initialize_loss_interval();
    void initialize_loss_channels();
    void initialize_thermal_channels();
    // Adds the powers of an accepted step to the energies of the current output interval.
    void on_step_accepted(double dt);
    void sample_loss_channels(double t, std::size_t sample_count);
    void sample_thermal_channels(std::size_t sample_count);
    void on_sample_emit(double t, std::size_t sample_count);
    // A sample of the state just after a discontinuity, a moment after the sample before:
    // its interval holds the conduction power of that state (conduction_power, per device;
    // the switching energies belong to the step after it), and the energy it takes is left
    // out of the next interval, so that no energy counts twice.
    void on_sample_after_edge(double t, std::size_t sample_count, std::span<const double> conduction_power);
    // The series the module writes at every sample once they exist, in address order.
    std::span<const std::vector<double>* const> series_written_every_sample() const { return written_series; }
    // Writes the zeros held back from the series of energies no step added to (see
    // defer_sample_writes) and the staged values, so that every loss series holds every sample
    // again.
    void complete_loss_series();
    void finalize_component_electrothermal();
    // The first inconsistency fails the result with its message; later checks do not run.
    ElectrothermalConsistency validate_electrothermal_consistency();
    ElectrothermalConsistency on_finalize();

    const Circuit* circuit;
    const LossAccountingModule* loss_module;
    const ThermalCouplingModule* thermal_module;
    SimulationResult* result;
    std::size_t reserve_count;
    bool losses_enabled;
    bool loss_active;
    bool thermal_active;
    bool loss_interval_ready = false;
    bool loss_channels_ready = false;
    bool thermal_channels_ready = false;
    double last_sample_time;
    // Set by a run that lets no caller read its result before the end: the zeros of the
    // series no step added to are then written together when something reads every series
    // (a change of those series, the padding of the channels, the end of the run) instead
    // of one by one at every sample, most of a sample's cost, and the values of the other
    // series a block of samples at a time. Off, every sample writes every series, as
    // callers driving the module by hand expect.
    bool defer_sample_writes = false;
    std::vector<DeviceLossChannels> loss_channels;
    std::vector<DeviceThermalChannel> thermal_channels;
    AddedChannelTexts added_texts;

private:
    static constexpr std::size_t loss_kinds = 5;
    // The energies of the current output interval, per device the five kinds together in
    // channel order (conduction, turn-on, turn-off, reverse recovery, total): a sample
    // reads and clears a device's five at once.
    std::vector<double> interval_energy;
    // The sample of every loss series when some are not in step or lack room: each is padded
    // to its place and grows as needed. Out of line, so that it costs the common sample
    // nothing.
    [[gnu::noinline]] void write_loss_series_one_by_one(double t, std::size_t sample_count, double h,
                                                        bool interval_valid);
    template <class Write>
    void write_active_entries(double h, bool interval_valid, Write&& write);
    // Appends the staged samples to their series.
    void write_staged_samples();
    // Adds the sample just written to the loss channels' tallies.
    void tally_loss_sample(std::size_t sample_count, bool interval_valid, double h);
    // Marks an interval energy as one a step has added to.
    void activate_entry(std::size_t entry);
    // Builds zero_series and active_entries from entry_active and the channels.
    void refresh_sample_lists();
    bool tallies_finite() const;

    // Series of the channels, resolved once when they are created so that sampling does
    // not look names up; the result never drops a channel during a run.
    std::vector<std::array<std::vector<double>*, 5>> loss_series;
    std::vector<std::size_t> loss_series_device;  // the device of each entry of loss_series
    // While every loss series holds exactly loss_series_samples values, the samples each can
    // still take without growing: sampling then appends without checking series by series.
    std::size_t loss_series_samples = 0;
    std::size_t loss_series_room = 0;
    std::vector<std::vector<double>*> thermal_series;
    // Every series of loss_series and thermal_series, in address order: the orchestrator
    // tells the other channels from these in one merge.
    std::vector<const std::vector<double>*> written_series;
    // What the end-of-run check would integrate from each loss channel, per device in
    // circuit order, kept as the samples are written so that the check need not read the
    // channels again. Valid while this module wrote every sample of every loss channel at
    // the run's sample times; loss_tally_time is the last of them.
    std::vector<std::array<LossChannelTally, 5>> loss_tally;
    bool loss_tally_valid = false;
    double loss_tally_time = 0.0;
    // Per interval energy, whether a step has added to it since the energies were set up.
    // The others hold exactly 0 and so write 0, which changes no tally: a sample appends 0
    // to their series and neither reads nor clears them. Every change of the flags bumps
    // entry_generation.
    std::vector<char> entry_active;
    std::uint64_t entry_generation = 0;
    // The sample's view of entry_active, rebuilt when the flags or the channels change.
    struct ActiveEntry {
        std::size_t energy = 0;                 // index in interval_energy
        std::vector<double>* series = nullptr;  // null: a device without channels
        LossChannelTally* tally = nullptr;
    };
    std::vector<std::vector<double>*> zero_series;
    std::size_t deferred_zero_samples = 0;  // zeros each of zero_series is owed
    // Those with a series first (active_series of them), then those of devices without.
    std::vector<ActiveEntry> active_entries;
    std::size_t active_series = 0;
    // The values of the last samples for the series of active_entries, one sample's after
    // the other's, held back while defer_sample_writes: a value appended to each of many
    // series touches a cache line and a page of each, which a block of samples shares.
    static constexpr std::size_t staged_depth = 16;
    std::vector<double> staged_values;
    std::size_t staged_samples = 0;
    std::vector<char> record_covered;  // scratch of refresh_sample_lists, one per entry
    std::uint64_t lists_generation = 0;
    std::size_t lists_records = 0;
    bool lists_ready = false;
};

}  // namespace tarvex::v1
