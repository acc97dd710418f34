/*
 * Runs the circuit's mixed-domain step at step ends of a transient run and appends its channel
 * values to the result. The sample hooks set up metadata once, write the step into the shared step
 * record and call record_channels; on_unrecorded_step steps without recording. record_channels
 * caches series pointers per step plan, so a repeated plan skips name lookups.
 */
#include "tarvex/simulation/runtime/control_mixed_domain_module.hpp"

#include <limits>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/runtime/channel_series.hpp"
#include "tarvex/simulation/records/simulation_result.hpp"

namespace tarvex::v1 {

ControlMixedDomainModule::ControlMixedDomainModule(Circuit& circuit, SimulationResult& result,
                                                   std::size_t reserve_count)
    : circuit(&circuit), result(&result), reserve_count(reserve_count) {}

void ControlMixedDomainModule::ensure_base_metadata() {
    if (metadata_ready) {
        return;
    }
    // Once per run: the components as they are stored now.
    circuit->bind_virtual_components();
    // Assignment replaces any metadata the result already held; entries added later only insert.
    result->virtual_channel_metadata = circuit->virtual_channel_metadata();
    // Reserves buckets for one series per known channel, so adding them does not rehash the map.
    result->virtual_channels.reserve(result->virtual_channel_metadata.size());
    metadata_ready = true;
}

void ControlMixedDomainModule::push_series_value(std::vector<double>& series, double value) {
    append_channel_value(series, value, result->backend_telemetry);
}

void ControlMixedDomainModule::ensure_prefix(std::vector<double>& series, std::size_t sample_count, double fill) {
    pad_channel_prefix(series, sample_count, fill, result->backend_telemetry);
}

void ControlMixedDomainModule::on_sample_emit(const Eigen::VectorXd& x, double t, std::size_t sample_count) {
    // With no virtual components nothing is set up or recorded for the sample.
    if (circuit->num_virtual_components() == 0) {
        return;
    }
    ensure_base_metadata();
    circuit->execute_mixed_domain_step_into(step, x, t);
    record_channels(sample_count);
}

void ControlMixedDomainModule::on_sample_after_edge(const Eigen::VectorXd& x, double t, std::size_t sample_count) {
    if (circuit->num_virtual_components() == 0) {
        return;
    }
    ensure_base_metadata();
    circuit->observe_mixed_domain_step_into(step, memory, x, t);
    record_channels(sample_count);
}

void ControlMixedDomainModule::record_channels(std::size_t sample_count) {
    if (result->mixed_domain_phase_order.empty()) {
        result->mixed_domain_phase_order = step.phase_order;
    }
    constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
    // Fast path: the same nonzero plan and channel count as when resolved. resolved_plan starts at
    // 0 and plan 0 never matches, so the first sample takes the lookup path.
    if (step.spares.plan != 0 && step.spares.plan == resolved_plan &&
        step.channel_values.size() == resolved_channels) {
        auto channel = resolved.begin();
        for (const auto& entry : step.channel_values) {
            // A channel first seen at sample 5 gets four NaNs, so its value lands at index 4.
            ensure_prefix(**channel, sample_count, nan_value);
            push_series_value(**channel, entry.second);
            ++channel;
        }
        return;
    }
    // The lookup path rewrites resolved from slot 0; slots past k are never read, as the fast path
    // needs exactly k channels.
    std::size_t k = 0;
    for (const auto& [name, value] : step.channel_values) {
        std::vector<double>& series = channel_series(k++, name);
        ensure_prefix(series, sample_count, nan_value);
        push_series_value(series, value);
    }
    resolved_plan = step.spares.plan;
    resolved_channels = k;
}

void ControlMixedDomainModule::on_unrecorded_step(const Eigen::VectorXd& x, double t) {
    ensure_base_metadata();
    circuit->execute_mixed_domain_step_into(step, x, t);
}

std::vector<double>& ControlMixedDomainModule::channel_series(std::size_t k, const std::string& name) {
    std::vector<double>& series = find_or_create_channel(*result, name, reserve_count);
    if (!result->virtual_channel_metadata.contains(name)) {
        // A channel the circuit's metadata lacks gets a control-domain entry named after the
        // channel itself.
        result->virtual_channel_metadata.emplace(name, VirtualChannelMetadata{"virtual", name, name, "control", "", {}});
    }
    // The result's series keep their place while the run adds channels.
    if (k < resolved.size()) {
        resolved[k] = &series;
    } else {
        resolved.push_back(&series);
    }
    return series;
}

}  // namespace tarvex::v1
