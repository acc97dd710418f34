#pragma once

#include <cstddef>
#include <string>

#include "tarvex/simulation/records/stored_text.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1 {

class Circuit;

// The stored output of one transient (sample times, state vectors, channel series, trace
// entries and events with their texts) is kept below this many bytes by default
// (Simulator::output_byte_limit): half the memory the process may use
// (usable_memory_bytes), 1 GiB where the machine does not tell. A run may store what the
// machine can hold, while a window too long for its steps is refused or cut short instead
// of exhausting memory.
std::size_t default_output_byte_limit();

// Bytes one stored sample takes: its time, its state of `unknowns` values with the
// vector's own record and allocation, and one value per channel series.
double sample_bytes(int unknowns, std::size_t channels);

// What a result holds, counted in the units the run stores.
struct StoredOutput {
    int unknowns = 0;
    std::size_t channels = 0;
    std::size_t samples = 0;
    std::size_t trace_entries = 0;
    std::size_t events = 0;
    // Heap bytes of the texts (text_heap_bytes) of the trace entries, the events and the
    // channels' names and metadata, which a device's name alone can make megabytes long.
    double text_bytes = 0.0;
};

// Bytes the output takes.
double stored_bytes(const StoredOutput& output);

// The fewest samples a run of these (valid) options stores: its start, then one per macro
// grid point in fixed mode, one per step of at most dt_max in variable mode.
double least_sample_count(const SimulationOptions& options);

// The fewest steps a variable run must end on the edges of circuit's periodic sources and
// the instants of its sampled blocks: one per period of each PWM source, each repeating
// pulse (their periods' first edges) and each sampled block, the busiest one counted.
double least_edge_count(const Circuit& circuit, const SimulationOptions& options);

// The periods of the busiest of those sources and blocks that begin within the run's
// window, whatever its step mode.
double periodic_edge_count(const Circuit& circuit, const SimulationOptions& options);

// The fewest channel series a run of these options on circuit stores a value of at every
// sample: the virtual channels every mixed-domain step writes, five loss channels a device
// with the loss account, and a temperature channel a thermally modelled device with it.
std::size_t least_channel_count(const Circuit& circuit, const SimulationOptions& options);

// Why a run of these options on circuit is refused before it starts, or empty when its
// least output fits within byte_limit.
std::string output_refusal(const Circuit& circuit, const SimulationOptions& options, std::size_t byte_limit);

}  // namespace tarvex::v1
