#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "simulation/runtime/fake_services.hpp"
#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/runtime/runtime_module_orchestrator.hpp"
#include "tarvex/simulation/services/transient_services.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/records/simulation_result.hpp"

namespace tarvex::testing {

// Calls the orchestrator's hooks in the order the transient loop does: initialise, then
// per accepted step the step hook, the sample append and the sample hook, then finalise.
// The orchestrator points into this object, so it stays where it was made.
class HandDrivenRun {
public:
    explicit HandDrivenRun(Circuit& circuit)
        : circuit(circuit), has_virtual_components(circuit.num_virtual_components() > 0) {}
    HandDrivenRun(const HandDrivenRun&) = delete;
    HandDrivenRun& operator=(const HandDrivenRun&) = delete;

    FakeLossService& use_fake_loss() {
        auto service = std::make_shared<FakeLossService>(circuit, options, &log);
        registry.loss = service;
        return *service;
    }
    FakeThermalService& use_fake_thermal(double rth, double alpha = 0.0) {
        auto service = std::make_shared<FakeThermalService>(circuit, options, rth, alpha, &log);
        registry.thermal = service;
        return *service;
    }

    RuntimeModuleOrchestrator& start(const Eigen::VectorXd& x0, double t0, std::size_t reserve_count = 0,
                                     std::vector<ForcedSwitchEventMonitor> forced = {},
                                     std::vector<SwitchThresholdEventMonitor> thresholds = {}) {
        orchestrator.emplace(options, circuit, registry, result, reserve_count, t0, std::move(forced),
                             std::move(thresholds));
        orchestrator->on_run_initialize(x0);
        x = x0;
        t = t0;
        emit();
        return *orchestrator;
    }
    void step(double dt, const Eigen::VectorXd& x_new) {
        orchestrator->on_step_accepted(t, dt, x, x_new, locate, record);
        x = x_new;
        t += dt;
        result.total_steps += 1;
        emit();
    }
    void hold(double dt) {
        orchestrator->on_hold_step_accepted(x, dt);
        t += dt;
        result.total_steps += 1;
        emit();
    }
    void emit() {
        result.time.push_back(t);
        result.states.push_back(x);
        orchestrator->on_sample_emit(x, t, result.time.size(), has_virtual_components, false, forced_event);
    }
    // A sample of x_after a moment h after the last one, as the loop records the state just
    // after an edge there; the next step still runs from the last sample's time.
    void after_edge(double h, const Eigen::VectorXd& x_after) {
        result.time.push_back(t + h);
        result.states.push_back(x_after);
        orchestrator->on_sample_after_edge(x_after, t + h, result.time.size(), has_virtual_components);
    }
    void finish() { orchestrator->on_finalize(); }

    Circuit& circuit;
    // What the loop tells the orchestrator at each sample.
    bool has_virtual_components;
    SimulationOptions options;
    TransientServiceRegistry registry;
    SimulationResult result;
    std::optional<RuntimeModuleOrchestrator> orchestrator;
    Eigen::VectorXd x;
    double t = 0.0;
    // Service calls and recorded events, in order.
    std::vector<std::string> log;
    ThresholdLocator locate = [](const SwitchThresholdEventMonitor&, double, double, const Eigen::VectorXd&, double&,
                                 Eigen::VectorXd&) { return false; };
    ThresholdRecorder record = [this](const SwitchThresholdEventMonitor& m, double, const Eigen::VectorXd&,
                                      const Eigen::VectorXd&, bool) { log.push_back("record " + m.name); };
    ForcedEventRecorder forced_event = [this](const ForcedSwitchEventMonitor& m, const Eigen::VectorXd&,
                                              const Eigen::VectorXd&, double, bool) {
        log.push_back("forced " + m.name);
    };
};

// V1 (10 V) across R1 (10 ohm): 10 W in R1, nothing in the source. State: node "in",
// then the source's branch current.
inline Circuit resistor_across_source() {
    Circuit circuit;
    const int in = circuit.add_node("in");
    circuit.add_resistor("R1", in, -1, 10.0);
    circuit.add_voltage_source("V1", in, -1, 10.0);
    return circuit;
}

inline Eigen::VectorXd resistor_state(double volts = 10.0) {
    Eigen::VectorXd x(2);
    x << volts, -volts / 10.0;
    return x;
}

}  // namespace tarvex::testing
