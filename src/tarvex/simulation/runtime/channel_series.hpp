#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tarvex/simulation/records/simulation_result.hpp"

namespace tarvex::v1 {

// Doubles the capacity of a full series (at least one more value) and counts the growth.
void grow_channel(std::vector<double>& series, BackendTelemetry& telemetry);

// The one way every runtime module grows a virtual-channel series: capacity doubles (at
// least one more value) and each growth counts in
// backend_telemetry.virtual_channel_reallocations, so that an output estimate that did
// not hold shows in the telemetry. Every sample appends to every channel, so the common
// case stays inline.
inline void append_channel_value(std::vector<double>& series, double value, BackendTelemetry& telemetry) {
    if (series.size() == series.capacity()) [[unlikely]] {
        grow_channel(series, telemetry);
    }
    series.push_back(value);
}

// Appends fill while the series holds fewer than sample_count - 1 values, so that the
// value of sample sample_count lands at its own position.
inline void pad_channel_prefix(std::vector<double>& series, std::size_t sample_count, double fill,
                               BackendTelemetry& telemetry) {
    while (series.size() + 1 < sample_count) {
        append_channel_value(series, fill, telemetry);
    }
}

// The series of a channel, created empty when missing, and whether it was created.
std::pair<std::vector<double>*, bool> find_or_add_channel(SimulationResult& result, const std::string& name);

// The series of a channel, created empty when missing. A new series reserves
// reserve_count values (not counted as a reallocation); 0 reserves nothing.
std::vector<double>& find_or_create_channel(SimulationResult& result, const std::string& name,
                                            std::size_t reserve_count);

}  // namespace tarvex::v1
