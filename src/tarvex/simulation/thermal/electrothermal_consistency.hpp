#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvex::v1 {

class Circuit;
struct SimulationResult;
struct SystemLossSummary;

// What the end-of-run consistency check found. A check that ends early because a channel
// is missing has validated nothing: it reads NotChecked, like a run that had already
// failed or emitted no sample.
enum class ElectrothermalConsistency : std::uint8_t { NotChecked, Consistent, Inconsistent };

// One loss channel as its writer resolved it (its series in the result's channels) and what
// the check reads from it, kept by the writer while it wrote the channel: the integral of
// the samples over the time base (each sample closing its interval), the largest finite
// magnitude of a sample and whether every sample after the first is finite and not negative.
struct LossChannelTally {
    const std::vector<double>* series = nullptr;
    double energy = 0.0;
    double largest_sample = 0.0;
    bool admissible = true;
};

// Cross-checks the temperature and loss channels of a finished run against its thermal
// and loss summaries and its component rows. The first inconsistency fails the result
// with its message and ends the check. Loss channels are checked only with losses_enabled.
// loss_channels, one per device in circuit order with its five loss channels in channel
// order, give the series of those channels, so that the check need not look every name
// up; with tallied their tallies stand for the integration of those series. The channels
// of the other devices are looked up by name and integrated.
ElectrothermalConsistency check_electrothermal_consistency(
    SimulationResult& result, const Circuit& circuit, bool losses_enabled,
    std::span<const std::array<LossChannelTally, 5>> loss_channels = {}, bool tallied = false);

// What a run that kept none of its samples can check: the loss totals alone. A device's
// loss that overflowed fails the result as check_electrothermal_consistency fails it.
ElectrothermalConsistency check_loss_totals(SimulationResult& result, const SystemLossSummary& losses);

}  // namespace tarvex::v1
