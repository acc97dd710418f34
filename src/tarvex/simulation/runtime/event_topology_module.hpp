#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "tarvex/simulation/runtime/forced_switch_monitor.hpp"

namespace tarvex::v1 {

class Circuit;
struct SimulationOptions;

// Locates a threshold crossing inside [t0, t1] starting from the state at t0. The caller
// presets crossing_time to t1 and crossing_state to the state at t1; true when found.
using ThresholdLocator = std::function<bool(const SwitchThresholdEventMonitor& monitor, double t0, double t1,
                                            const Eigen::VectorXd& x0, double& crossing_time,
                                            Eigen::VectorXd& crossing_state)>;
// Records a threshold switch event with the side the control voltage moved to. x_before is
// the accepted state the step that crossed started from, x the state at the event: what the
// switch blocked or carried before the edge and after it.
using ThresholdRecorder =
    std::function<void(const SwitchThresholdEventMonitor& monitor, double time, const Eigen::VectorXd& x_before,
                       const Eigen::VectorXd& x, bool above)>;
// Records a change of a forced switch state while its override stays active. x_before is the
// last state solved with the old state and x_after the first one solved with the new; both are
// the sample's state x when the change was not seen by an accepted step.
using ForcedEventRecorder =
    std::function<void(const ForcedSwitchEventMonitor& monitor, const Eigen::VectorXd& x_before,
                       const Eigen::VectorXd& x_after, double t, bool state)>;

struct ThresholdCrossing {
    double time = 0.0;
    bool found = false;
};

// Switch-event monitoring of one transient run: threshold crossings of voltage-controlled
// switches and changes of forced switch states.
class EventTopologyModule {
public:
    EventTopologyModule(const SimulationOptions& options, Circuit& circuit,
                        std::vector<ForcedSwitchEventMonitor> forced_monitors,
                        std::vector<SwitchThresholdEventMonitor> threshold_monitors);

    // Forced monitors take the circuit's current overrides.
    void on_run_initialize();
    void initialize_threshold_states(const Eigen::VectorXd& x0);
    bool near_threshold(const Eigen::VectorXd& x) const;
    // The earliest located crossing of a monitor whose side changed over the step; ties
    // keep the earlier monitor. Monitor sides stay as they are.
    ThresholdCrossing earliest_threshold_crossing_time(double t, double dt, const Eigen::VectorXd& x_prev,
                                                       const Eigen::VectorXd& x, const ThresholdLocator& locate);
    // x_start, when given, is the state just after the discontinuity the step started at.
    void on_step_accepted(double t, double dt, const Eigen::VectorXd& x_prev, const Eigen::VectorXd& x,
                          const ThresholdLocator& locate, const ThresholdRecorder& record,
                          const Eigen::VectorXd* x_start = nullptr);
    void on_sample_emit(const Eigen::VectorXd& x, double t, std::size_t sample_count, bool skip_forced_events,
                        const ForcedEventRecorder& forced_event);

    const SimulationOptions* options;
    Circuit* circuit;
    std::vector<ForcedSwitchEventMonitor> forced_monitors;
    std::vector<SwitchThresholdEventMonitor> threshold_monitors;

private:
    // What an accepted step saw of a forced monitor's override: the override it was solved
    // with and, once the override changed, the states on either side of the change.
    struct ForcedEdge {
        std::optional<bool> step_state;
        Eigen::VectorXd before;
        Eigen::VectorXd after;
        double time = 0.0;  // of the switching: the start of the first step solved with it
        bool seen = false;
    };

    // Out state handed to the locator; sized with the run's state so that steps with a
    // crossing do not allocate.
    Eigen::VectorXd crossing_state;
    std::vector<ForcedEdge> forced_edges;  // one per forced monitor
};

}  // namespace tarvex::v1
