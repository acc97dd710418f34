#include "tarvex/simulation/runtime/channel_series.hpp"

#include <algorithm>

namespace tarvex::v1 {

void append_channel_value(std::vector<double>& series, double value, BackendTelemetry& telemetry) {
    if (series.size() == series.capacity()) {
        series.reserve(std::max(2 * series.capacity(), series.size() + 1));
        ++telemetry.virtual_channel_reallocations;
    }
    series.push_back(value);
}

void pad_channel_prefix(std::vector<double>& series, std::size_t sample_count, double fill,
                        BackendTelemetry& telemetry) {
    while (series.size() + 1 < sample_count) {
        append_channel_value(series, fill, telemetry);
    }
}

std::vector<double>& find_or_create_channel(SimulationResult& result, const std::string& name,
                                            std::size_t reserve_count) {
    const auto [it, created] = result.virtual_channels.try_emplace(name);
    if (created && reserve_count > it->second.capacity()) {
        it->second.reserve(reserve_count);
    }
    return it->second;
}

}  // namespace tarvex::v1
