#include "tarvex/simulation/simulator/output_budget.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <Eigen/Core>

#include "tarvex/simulation/records/run_telemetry.hpp"
#include "tarvex/simulation/records/simulation_event.hpp"

namespace tarvex::v1 {

namespace {

// What the allocator adds to each block, and the heap a label or a name takes beyond the
// string's own record.
constexpr double allocation_overhead = 16.0;
constexpr double text_bytes = 48.0;

// The longest step between two stored samples: the macro step of a fixed grid, the step
// ceiling of variable stepping.
double longest_sample_step(const SimulationOptions& options) {
    return variable_stepping_in_effect(options) ? std::max({options.dt_min, 1e-18, options.dt_max})
                                                : std::max(options.dt, options.dt_min);
}

}  // namespace

double sample_bytes(int unknowns, std::size_t channels) {
    const double values = 1.0 + std::max(unknowns, 0) + static_cast<double>(channels);
    return values * sizeof(double) + sizeof(Eigen::VectorXd) + allocation_overhead;
}

double stored_bytes(const StoredOutput& output) {
    return static_cast<double>(output.samples) * sample_bytes(output.unknowns, output.channels) +
           static_cast<double>(output.trace_entries) * (sizeof(FallbackTraceEntry) + text_bytes) +
           static_cast<double>(output.events) * (sizeof(SimulationEvent) + 2.0 * text_bytes);
}

double least_sample_count(const SimulationOptions& options) {
    const double span = options.tstop - options.tstart;
    return span > 0.0 ? 1.0 + std::floor(span / longest_sample_step(options)) : 1.0;
}

std::string output_refusal(const SimulationOptions& options, int unknowns, std::size_t byte_limit) {
    const double samples = least_sample_count(options);
    if (samples * sample_bytes(unknowns, 0) <= static_cast<double>(byte_limit)) {
        return {};
    }
    std::ostringstream text;
    text << "Transient output cannot fit in memory: tstop - tstart = " << options.tstop - options.tstart
         << " s at steps of at most " << longest_sample_step(options) << " s stores at least " << samples
         << " samples of " << unknowns << " unknowns, more than " << byte_limit << " bytes";
    return text.str();
}

}  // namespace tarvex::v1
