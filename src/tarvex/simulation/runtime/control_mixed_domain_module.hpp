#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "tarvex/core/mixed_domain_memory.hpp"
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
    // A sample of the state just after a discontinuity, a moment after the sample the blocks
    // acted at: its channels as the step would give them there, every block's memory and
    // every switch left as that sample left them.
    void on_sample_after_edge(const Eigen::VectorXd& x, double t, std::size_t sample_count);
    // The mixed-domain step at a step end that is no sample, its channels not recorded.
    void on_unrecorded_step(const Eigen::VectorXd& x, double t);

    Circuit* circuit;
    SimulationResult* result;
    std::size_t reserve_count;
    bool metadata_ready = false;
    // The mixed-domain step of every sample is written over this one.
    MixedDomainStepResult step;

private:
    // Appends the values of the step just taken to the result's series.
    void record_channels(std::size_t sample_count);
    // Finds (or adds) the result's series for the step's k-th channel and remembers it.
    std::vector<double>& channel_series(std::size_t k, const std::string& name);

    // The result's series each of the step's channels went to, in the step's order, and the
    // step's plan of channel writes and channel count when they were found: while the step
    // keeps that plan it neither adds nor drops a channel, so its order stays and no name
    // needs looking up.
    std::vector<std::vector<double>*> resolved;
    std::uint64_t resolved_plan = 0;
    std::size_t resolved_channels = 0;
    // What the blocks remember while an after-edge sample's step observes.
    MixedDomainMemory memory;
};

}  // namespace tarvex::v1
