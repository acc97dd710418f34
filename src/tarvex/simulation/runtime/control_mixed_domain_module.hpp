#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "tarvex/core/virtual_component.hpp"

namespace tarvex::v1 {

class Circuit;
struct SimulationResult;

// Control channels of one transient run: one mixed-domain step of the circuit per emitted
// sample, its channel values appended to the result's virtual channels.
class ControlMixedDomainModule {
public:
    ControlMixedDomainModule(Circuit& circuit, SimulationResult& result, std::size_t reserve_count);

    // The first call replaces the result's channel metadata with the circuit's; later
    // calls do nothing.
    void ensure_base_metadata();
    void push_series_value(std::vector<double>& series, double value);
    void ensure_prefix(std::vector<double>& series, std::size_t sample_count, double fill);
    void on_sample_emit(const Eigen::VectorXd& x, double t, std::size_t sample_count);

    Circuit* circuit;
    SimulationResult* result;
    std::size_t reserve_count;
    bool metadata_ready = false;
    // The mixed-domain step of every sample is written over this one.
    MixedDomainStepResult step;

private:
    // The series of step's channels in the order step holds them, valid while step keeps
    // the channel plan it had when they were found: a step through an unchanged plan neither
    // adds nor drops a channel, so the order stays and no name needs looking up. Series are
    // never dropped from the result during a run.
    std::vector<std::vector<double>*> step_series;
    std::uint64_t step_series_plan = 0;
};

}  // namespace tarvex::v1
