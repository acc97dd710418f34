#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "tarvex/simulation/runtime/control_mixed_domain_module.hpp"
#include "tarvex/simulation/thermal/electrothermal_telemetry_module.hpp"
#include "tarvex/simulation/runtime/event_topology_module.hpp"
#include "tarvex/simulation/losses/loss_accounting_module.hpp"
#include "tarvex/simulation/runtime/forced_switch_monitor.hpp"
#include "tarvex/simulation/thermal/thermal_coupling_module.hpp"

namespace tarvex::v1 {

class Circuit;
struct SimulationOptions;
struct SimulationResult;
struct TransientServiceRegistry;

// The side work of one transient run, dispatched in a fixed order: switch events, control
// channels, loss accounting, thermal coupling and electrothermal telemetry.
//
// Every virtual-channel series holds one value per emitted sample, NaN where its writer
// had none.
//
// It keeps plain pointers to the options, circuit, registry and result, which must
// outlive it; the telemetry module points at its sibling modules, so it is neither copied
// nor moved.
class RuntimeModuleOrchestrator {
public:
    RuntimeModuleOrchestrator(const SimulationOptions& options, Circuit& circuit,
                              const TransientServiceRegistry& registry, SimulationResult& result,
                              std::size_t reserve_count, double start_time,
                              std::vector<ForcedSwitchEventMonitor> forced_monitors,
                              std::vector<SwitchThresholdEventMonitor> threshold_monitors);
    RuntimeModuleOrchestrator(const RuntimeModuleOrchestrator&) = delete;
    RuntimeModuleOrchestrator& operator=(const RuntimeModuleOrchestrator&) = delete;

    void on_run_initialize(const Eigen::VectorXd& x0);
    bool near_threshold(const Eigen::VectorXd& x) const;
    // Whether any threshold monitor watches the run: without one no step finds a crossing.
    bool watches_thresholds() const { return !event_module.threshold_monitors.empty(); }
    ThresholdCrossing earliest_threshold_crossing_time(double t, double dt, const Eigen::VectorXd& x_prev,
                                                       const Eigen::VectorXd& x, const ThresholdLocator& locate);
    // The step from t to t + dt took the run from x_prev to x; start says whether it started
    // at a discontinuity and, if known, the state just after it.
    void on_step_accepted(double t, double dt, const Eigen::VectorXd& x_prev, const Eigen::VectorXd& x,
                          const ThresholdLocator& locate, const ThresholdRecorder& record,
                          const StepStart& start = {});
    // A step that only advanced time on a held grid: losses and temperatures, no events.
    void on_hold_step_accepted(const Eigen::VectorXd& x, double dt);
    // Called once per emitted sample, after t and x were appended to the result;
    // sample_count counts the samples including this one.
    void on_sample_emit(const Eigen::VectorXd& x, double t, std::size_t sample_count, bool has_virtual_components,
                        bool skip_forced_events, const ForcedEventRecorder& forced_event);
    // Called for a sample of the state x just after a discontinuity, a moment after the
    // sample before, which the modules have not stepped to: every channel takes its value
    // at x, and no module acts on it (no block, event device or switch moves, no event is
    // recorded, no energy is accounted twice).
    void on_sample_after_edge(const Eigen::VectorXd& x, double t, std::size_t sample_count,
                              bool has_virtual_components);
    void on_finalize();
    void push_series_value(std::vector<double>& series, double value);
    void ensure_channel_prefix(std::size_t sample_count, double fill);
    void fill_missing_sample(std::size_t sample_count, double fill);

    const SimulationOptions* options;
    SimulationResult* result;
    ControlMixedDomainModule control_module;
    EventTopologyModule event_module;
    LossAccountingModule loss_module;
    ThermalCouplingModule thermal_module;
    ElectrothermalTelemetryModule telemetry_module;

private:
    void hold_initial_power(const Eigen::VectorXd& x0);
    // Whether a sample stores any channel.
    bool samples_channels(bool has_virtual_components) const {
        return has_virtual_components || loss_module.enabled || thermal_module.enabled;
    }
    // Every channel's series holds a value for each sample before this one.
    void begin_sample(std::size_t sample_count);
    // Those that the sample left without a value take NaN.
    void end_sample(std::size_t sample_count);
    void account_losses_and_temperatures(const Eigen::VectorXd& x, double dt, const StepStart& start);
    // Every series of the result, listed again when a channel was added: a run never drops
    // one, and the series of a hash map keep their place when it grows.
    const std::vector<std::vector<double>*>& channel_series();
    // Refreshes sparse_series when a channel was added. Only a sample that leaves a channel
    // behind needs every series; this needs them only beside channels of other modules.
    void list_sparse_series();
    void list_series();

    std::vector<std::vector<double>*> series;
    bool series_listed = false;  // series holds every channel of listed_channels
    // The series that a sample may leave without a value: every series but the telemetry
    // module's, which it writes at every sample.
    std::vector<std::vector<double>*> sparse_series;
    std::size_t listed_channels = 0;  // the result's channels when sparse_series was listed
    // The sample after which every channel then known held a value for every sample: the
    // next sample then has no prefix to pad.
    std::size_t complete_samples = 0;
    // The devices' conduction powers at an after-edge sample's state.
    std::vector<double> edge_power;
};

}  // namespace tarvex::v1
