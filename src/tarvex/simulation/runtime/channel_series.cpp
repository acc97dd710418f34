/*
 * Grows and looks up a result's virtual-channel series: grow_channel is the slow path of
 * append_channel_value, and the lookups create a missing series via try_emplace, never replacing
 * an existing one.
 */
#include "tarvex/simulation/runtime/channel_series.hpp"

#include <algorithm>

namespace tarvex::v1 {

void grow_channel(std::vector<double>& series, BackendTelemetry& telemetry) {
    // From capacity 0 this reserves 1, then 2, 4, 8.
    series.reserve(std::max(2 * series.capacity(), series.size() + 1));
    ++telemetry.virtual_channel_reallocations;
}

std::pair<std::vector<double>*, bool> find_or_add_channel(SimulationResult& result, const std::string& name) {
    const auto [it, created] = result.virtual_channels.try_emplace(name);
    return {&it->second, created};
}

std::vector<double>& find_or_create_channel(SimulationResult& result, const std::string& name,
                                            std::size_t reserve_count) {
    const auto [series, created] = find_or_add_channel(result, name);
    if (created && reserve_count > series->capacity()) {
        series->reserve(reserve_count);
    }
    return *series;
}

}  // namespace tarvex::v1
