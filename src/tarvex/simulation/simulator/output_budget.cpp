/*
 * Estimates in bytes what a transient run will store, and refuses before it starts a run whose
 * least possible output exceeds a byte limit. least_sample_count and least_edge_count bound how
 * many samples a run stores, least_channel_count how many channel values each sample adds to the
 * state, and sample_bytes prices one sample. output_refusal weighs their product against the
 * limit. stored_bytes prices output already held with the same per-sample cost.
 */
#include "tarvex/simulation/simulator/output_budget.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <Eigen/Core>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/control_blocks.hpp"
#include "tarvex/core/device_roles.hpp"
#include "tarvex/simulation/machine_memory.hpp"
#include "tarvex/simulation/records/run_telemetry.hpp"
#include "tarvex/simulation/records/simulation_event.hpp"
#include "tarvex/simulation/stepping/switching_profile.hpp"

namespace tarvex::v1 {

namespace {

// The longest step between two stored samples: the macro step of a fixed grid, the step
// ceiling of variable stepping.
double longest_sample_step(const SimulationOptions& options) {
    // The 1e-18 floor keeps the step positive, so least_sample_count never divides by zero when
    // dt_min and dt_max are both 0; a fixed grid likewise never counts steps finer than dt_min.
    return variable_stepping_in_effect(options) ? std::max({options.dt_min, 1e-18, options.dt_max})
                                                : std::max(options.dt, options.dt_min);
}

}  // namespace

std::size_t default_output_byte_limit() {
    const double half = 0.5 * usable_memory_bytes();
    // A non-finite memory figure falls back to 1 << 30 bytes.
    if (!std::isfinite(half)) {
        return std::size_t{1} << 30;
    }
    // Clamped, since converting a double beyond the range of size_t would be undefined.
    return half >= static_cast<double>(std::numeric_limits<std::size_t>::max()) ? std::numeric_limits<std::size_t>::max()
                                                                               : static_cast<std::size_t>(half);
}

double sample_bytes(int unknowns, std::size_t channels) {
    // Counts the time value, then the state, then one value per channel; a negative unknowns count
    // is taken as 0. With 10 unknowns and 5 channels this gives 16 doubles (128 bytes), plus the
    // vector record and allocation_overhead_bytes.
    const double values = 1.0 + std::max(unknowns, 0) + static_cast<double>(channels);
    return values * sizeof(double) + sizeof(Eigen::VectorXd) + allocation_overhead_bytes;
}

double stored_bytes(const StoredOutput& output) {
    return static_cast<double>(output.samples) * sample_bytes(output.unknowns, output.channels) +
           static_cast<double>(output.trace_entries) * sizeof(FallbackTraceEntry) +
           static_cast<double>(output.events) * sizeof(SimulationEvent) + output.text_bytes;
}

double least_sample_count(const SimulationOptions& options) {
    const double span = options.tstop - options.tstart;
    // Counts the start sample plus one per whole longest step: a 1e-3 s span at steps of at most
    // 1e-6 s gives 1 + 1000 = 1001. An empty or reversed window still stores its start.
    return span > 0.0 ? 1.0 + std::floor(span / longest_sample_step(options)) : 1.0;
}

double least_edge_count(const Circuit& circuit, const SimulationOptions& options) {
    // Only variable stepping with events enabled counts edges; otherwise none are added.
    if (!variable_stepping_in_effect(options) || !options.enable_events) {
        return 0.0;
    }
    return periodic_edge_count(circuit, options);
}

double periodic_edge_count(const Circuit& circuit, const SimulationOptions& options) {
    if (!(options.tstop > options.tstart)) {
        return 0.0;
    }
    const double span = options.tstop - options.tstart;
    // Edges closer than a thousandth of the step floor are taken together.
    const double closest_edges = 1e-3 * std::max(options.dt_min, 1e-15);
    // Periods that begin within the window, each of which puts an edge in it.
    const auto periods = [&](double period, double first_edge) {
        if (!(period > 0.0) || !std::isfinite(period)) {
            return 0.0;
        }
        // The part of the window before a source's first edge holds none of its periods. With a
        // span of 1e-3 s, tstart 0, a pulse delay of 2e-4 s and a period of 1e-5 s, this gives
        // floor(8e-4 / 1e-5) = 80.
        const double covered = span - std::max(first_edge - options.tstart, 0.0);
        return covered > 0.0 ? std::floor(covered / std::max(period, closest_edges)) : 0.0;
    };
    double edges = 0.0;
    for (const DeviceVariant& device : circuit.devices) {
        if (const auto* pwm = std::get_if<PWMVoltageSource>(&device)) {
            const double f = pwm->params().frequency;
            edges = std::max(edges, std::isfinite(f) && f > 0.0 ? periods(1.0 / f, options.tstart) : 0.0);
        } else if (const auto* pulse = std::get_if<PulseVoltageSource>(&device)) {
            edges = std::max(edges, periods(pulse->params().period, pulse->params().t_delay));
        }
    }
    const double control_sample_period = effective_control_sample_time(options, circuit);
    for (const VirtualComponent& component : circuit.virtual_components()) {
        edges = std::max(edges, periods(block_sample_period(component, control_sample_period), options.tstart));
    }
    return edges;
}

std::size_t least_channel_count(const Circuit& circuit, const SimulationOptions& options) {
    std::size_t channels = circuit.least_virtual_channel_count();
    if (!options.enable_losses) {
        return channels;
    }
    // Each device is paired with the connection at the same index, so only indices that both lists
    // share are counted.
    const std::size_t devices = std::min(circuit.devices.size(), circuit.connections.size());
    channels += 5 * devices;
    if (options.thermal.enable) {
        for (std::size_t d = 0; d < devices; ++d) {
            const auto entry = options.thermal_devices.find(circuit.connections[d].name);
            // A device absent from thermal_devices counts as modelled; a listed one counts only
            // when enabled.
            const bool modelled = entry == options.thermal_devices.end() || entry->second.enabled;
            channels += takes_thermal_model(circuit.devices[d]) && modelled ? 1 : 0;
        }
    }
    return channels;
}

std::string output_refusal(const Circuit& circuit, const SimulationOptions& options, std::size_t byte_limit) {
    const int unknowns = circuit.system_size();
    const double samples = least_sample_count(options);
    const double edge_samples = 1.0 + least_edge_count(circuit, options);
    const std::size_t channels = least_channel_count(circuit, options);
    const double bytes_per_sample = sample_bytes(unknowns, channels);
    std::ostringstream text;
    const auto sample_size = [&] {
        text << " samples of " << unknowns << " unknowns";
        if (channels > 0) {
            text << " and " << channels << " channels";
        }
        text << ", more than " << byte_limit << " bytes";
    };
    // The sample check goes first, and the edge check runs only when the grid samples fit. An
    // empty string means the run may go on.
    if (samples * bytes_per_sample > static_cast<double>(byte_limit)) {
        text << "Transient output cannot fit in memory: tstop - tstart = " << options.tstop - options.tstart
             << " s at steps of at most " << longest_sample_step(options) << " s stores at least " << samples;
        sample_size();
    } else if (edge_samples * bytes_per_sample > static_cast<double>(byte_limit)) {
        text << "Transient output cannot fit in memory: the steps ending on the periodic source edges within "
                "tstop - tstart = "
             << options.tstop - options.tstart << " s store at least " << edge_samples;
        sample_size();
    }
    return text.str();
}

}  // namespace tarvex::v1
