/*
 * Passes each hook of a transient run through the modules in one order: events first, then losses
 * at the thermal scales, then temperatures heated by those losses, then telemetry. Around every
 * sample, begin_sample pads any series that fell behind with NaN and end_sample tops up the series
 * the sample left short. complete_samples and listed_channels let the common sample, with no new
 * channel and no gap, skip the padding and touch only sparse_series. Those lists hold pointers
 * into result->virtual_channels and are rebuilt only when its size changes.
 */
#include "tarvex/simulation/runtime/runtime_module_orchestrator.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/runtime/channel_series.hpp"
#include "tarvex/simulation/services/transient_services.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/records/simulation_result.hpp"

namespace tarvex::v1 {

// Members are built in declaration order, so loss_module and thermal_module exist before
// telemetry_module takes them. The monitor vectors are moved into the event module.
RuntimeModuleOrchestrator::RuntimeModuleOrchestrator(const SimulationOptions& options, Circuit& circuit,
                                                     const TransientServiceRegistry& registry,
                                                     SimulationResult& result, std::size_t reserve_count,
                                                     double start_time,
                                                     std::vector<ForcedSwitchEventMonitor> forced_monitors,
                                                     std::vector<SwitchThresholdEventMonitor> threshold_monitors)
    : options(&options),
      result(&result),
      control_module(circuit, result, reserve_count),
      event_module(options, circuit, std::move(forced_monitors), std::move(threshold_monitors)),
      loss_module(options, registry),
      thermal_module(options, registry),
      telemetry_module(circuit, options, loss_module, thermal_module, result, reserve_count, start_time) {}

// The modules reset first. The held power and the threshold states are then taken from the initial
// state x0.
void RuntimeModuleOrchestrator::on_run_initialize(const Eigen::VectorXd& x0) {
    event_module.on_run_initialize();
    loss_module.on_run_initialize();
    thermal_module.on_run_initialize();
    hold_initial_power(x0);
    event_module.initialize_threshold_states(x0);
    // The thermal networks are heated by the loss account only: without it they stay cold,
    // which the run says rather than report ambient temperatures as results.
    if (options->thermal.enable && !options->enable_losses) {
        // Recorded at tstart under "thermal" with both values zero, so the run still proceeds.
        result->events.push_back({options->tstart, SimulationEventType::ConvergenceWarning, "thermal",
                                  "Thermal modelling is enabled but enable_losses is off: every device temperature "
                                  "stays at ambient",
                                  0.0, 0.0});
    }
}

// The first step holds the power of the initial state, as every later one holds that of
// the step before: a first step at the initial temperatures would make the electrical state
// jump at the second.
void RuntimeModuleOrchestrator::hold_initial_power(const Eigen::VectorXd& x0) {
    // The registry is read through the loss module, which received it at construction.
    const TransientServiceRegistry& registry = *loss_module.registry;
    // Holding a power needs both options on and both services present. Otherwise nothing is held.
    if (!options->enable_losses || !options->thermal.enable || !registry.loss || !registry.thermal) {
        return;
    }
    // One power slot per thermal scale, filled with the conduction power of x0 at the current
    // scales.
    const std::span<const double> scales = registry.thermal->thermal_scale_vector();
    std::vector<double> power(scales.size(), 0.0);
    registry.loss->conduction_power_at(x0, scales, power);
    registry.thermal->hold_power(power);
}

bool RuntimeModuleOrchestrator::near_threshold(const Eigen::VectorXd& x) const {
    return event_module.near_threshold(x);
}

ThresholdCrossing RuntimeModuleOrchestrator::earliest_threshold_crossing_time(double t, double dt,
                                                                              const Eigen::VectorXd& x_prev,
                                                                              const Eigen::VectorXd& x,
                                                                              const ThresholdLocator& locate) {
    return event_module.earliest_threshold_crossing_time(t, dt, x_prev, x, locate);
}

void RuntimeModuleOrchestrator::on_step_accepted(double t, double dt, const Eigen::VectorXd& x_prev,
                                                 const Eigen::VectorXd& x, const ThresholdLocator& locate,
                                                 const ThresholdRecorder& record, const StepStart& start) {
    // Events see the step first, given the post-discontinuity state if start has one.
    event_module.on_step_accepted(t, dt, x_prev, x, locate, record, start.state);
    account_losses_and_temperatures(x, dt, start);
}

void RuntimeModuleOrchestrator::on_hold_step_accepted(const Eigen::VectorXd& x, double dt) {
    // A default StepStart marks a step that did not start at a discontinuity.
    account_losses_and_temperatures(x, dt, StepStart{});
}

// The services decide themselves whether losses and temperatures are on; the modules'
// enabled flags only gate the channels. The losses are those of the circuit as the step
// solved it, at the scales of the temperatures at its end.
void RuntimeModuleOrchestrator::account_losses_and_temperatures(const Eigen::VectorXd& x, double dt,
                                                                const StepStart& start) {
    // This order is required: losses use the scales of the temperatures at the step's end, the
    // thermal module is then heated by those device powers, and telemetry reads both after they
    // are updated.
    loss_module.on_step_accepted(x, dt, thermal_module.scale_after(dt), start);
    thermal_module.on_step_accepted(dt, loss_module.last_device_power());
    telemetry_module.on_step_accepted(dt);
}

void RuntimeModuleOrchestrator::on_sample_emit(const Eigen::VectorXd& x, double t, std::size_t sample_count,
                                               bool has_virtual_components, bool skip_forced_events,
                                               const ForcedEventRecorder& forced_event) {
    // When no channel is stored, no series is padded or extended either.
    if (!samples_channels(has_virtual_components)) {
        return;
    }
    begin_sample(sample_count);
    // Events write before control and telemetry. end_sample then gives NaN to whatever stayed
    // short.
    event_module.on_sample_emit(x, t, sample_count, skip_forced_events, forced_event);
    if (has_virtual_components) {
        control_module.on_sample_emit(x, t, sample_count);
    }
    telemetry_module.on_sample_emit(t, sample_count);
    end_sample(sample_count);
}

void RuntimeModuleOrchestrator::on_sample_after_edge(const Eigen::VectorXd& x, double t, std::size_t sample_count,
                                                     bool has_virtual_components) {
    if (!samples_channels(has_virtual_components)) {
        return;
    }
    begin_sample(sample_count);
    if (has_virtual_components) {
        control_module.on_sample_after_edge(x, t, sample_count);
    }
    // The after-edge power is computed here at x and handed to telemetry only. The loss module
    // never sees it, so no energy is accounted.
    const std::shared_ptr<LossService>& loss = loss_module.registry->loss;
    // Empty when loss telemetry is inactive or no loss service exists; telemetry then gets an
    // empty span. Otherwise it holds one value per device.
    edge_power.assign(telemetry_module.loss_active && loss ? control_module.circuit->num_devices() : 0, 0.0);
    if (!edge_power.empty()) {
        loss->conduction_power_at(x, thermal_module.thermal_scale_vector(), edge_power);
    }
    telemetry_module.on_sample_after_edge(t, sample_count, edge_power);
    end_sample(sample_count);
}

void RuntimeModuleOrchestrator::begin_sample(std::size_t sample_count) {
    // Base metadata is ensured on every sample, before any padding.
    control_module.ensure_base_metadata();
    // Example: after sample 4 completed (complete_samples 4) with no channel added since, sample 5
    // has nothing to pad. A skipped call or a new channel forces the full pass.
    const bool prefix_complete =
        complete_samples + 1 == sample_count && listed_channels == result->virtual_channels.size();
    if (!prefix_complete) {
        // The loss series are completed before padding, so padding does not treat them as lagging.
        telemetry_module.complete_loss_series();
        ensure_channel_prefix(sample_count, std::numeric_limits<double>::quiet_NaN());
    }
}

void RuntimeModuleOrchestrator::end_sample(std::size_t sample_count) {
    // Example: at sample_count 3, a channel written this sample has size 3 and is left alone; one
    // skipped has size 2 and takes NaN.
    list_sparse_series();
    for (std::vector<double>* values : sparse_series) {
        if (values->size() < sample_count) {
            push_series_value(*values, std::numeric_limits<double>::quiet_NaN());
        }
    }
    // Every channel known now holds sample_count values.
    complete_samples = sample_count;
}

void RuntimeModuleOrchestrator::on_finalize() {
    // Completing the loss series first lets the finalize steps read full series.
    telemetry_module.complete_loss_series();
    const std::vector<double>& time = result->time;
    // Duration spans first to last sample time, and is 0 with fewer than two samples.
    const double duration = time.size() >= 2 ? time.back() - time.front() : 0.0;
    loss_module.on_finalize(*result, duration);
    thermal_module.on_finalize(*result);
    telemetry_module.on_finalize();
}

void RuntimeModuleOrchestrator::push_series_value(std::vector<double>& series, double value) {
    // Values go through append_channel_value, which also receives the backend telemetry.
    append_channel_value(series, value, result->backend_telemetry);
}

void RuntimeModuleOrchestrator::list_sparse_series() {
    const std::size_t channels = result->virtual_channels.size();
    if (listed_channels == channels) {
        return;
    }
    listed_channels = channels;
    // Clearing series_listed makes channel_series relist every series for the new channel count.
    series_listed = false;
    sparse_series.clear();
    // The telemetry module's series are distinct channels of the result: as many as the
    // result holds are all of them.
    const std::span<const std::vector<double>* const> written = telemetry_module.series_written_every_sample();
    // When the telemetry module writes every channel, sparse_series stays empty and end_sample
    // does nothing.
    if (written.size() == channels) {
        return;
    }
    // Both lists in address order, the others are found in one merge rather than a search
    // per channel.
    list_series();
    std::sort(series.begin(), series.end(), std::less<>());
    // set_difference requires written to be sorted by address with the same std::less<> as series.
    std::set_difference(series.begin(), series.end(), written.begin(), written.end(),
                        std::back_inserter(sparse_series), std::less<>());
}

void RuntimeModuleOrchestrator::list_series() {
    series.clear();
    series.reserve(result->virtual_channels.size());
    for (auto& [name, values] : result->virtual_channels) {
        series.push_back(&values);
    }
    series_listed = true;
}

// list_sparse_series may already have listed every series; otherwise it is done here.
const std::vector<std::vector<double>*>& RuntimeModuleOrchestrator::channel_series() {
    list_sparse_series();
    if (!series_listed) {
        list_series();
    }
    return series;
}

void RuntimeModuleOrchestrator::ensure_channel_prefix(std::size_t sample_count, double fill) {
    for (std::vector<double>* values : channel_series()) {
        // Each series is brought to sample_count through pad_channel_prefix, using fill for the
        // missing values.
        pad_channel_prefix(*values, sample_count, fill, result->backend_telemetry);
    }
}

void RuntimeModuleOrchestrator::fill_missing_sample(std::size_t sample_count, double fill) {
    // Loss series are completed first, then every series still short of sample_count takes fill
    // once.
    telemetry_module.complete_loss_series();
    for (std::vector<double>* values : channel_series()) {
        if (values->size() < sample_count) {
            push_series_value(*values, fill);
        }
    }
    complete_samples = sample_count;
}

}  // namespace tarvex::v1
