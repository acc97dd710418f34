#pragma once

#include <array>
#include <cstddef>

#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/stepping/timestep_config.hpp"

namespace tarvex::v1 {

struct TimestepProposal {
    double dt = 0.0;
    bool accepted = false;
};

// PI control blended with Newton feedback. The loop writes dt_current and dt_previous after an
// accepted step; compute writes dt_current only on a rejection.
struct AdvancedTimestepController {
    static constexpr std::size_t history_length = 10;

    AdvancedTimestepController() : AdvancedTimestepController(AdvancedTimestepConfig{}) {}
    // Current and previous step start at config.dt_initial.
    explicit AdvancedTimestepController(const AdvancedTimestepConfig& settings);
    // The options' settings with their dt_min and dt_max; dt_initial when positive, else options.dt.
    explicit AdvancedTimestepController(const SimulationOptions& options);

    // As constructed, whatever an earlier run left.
    void start_run();

    // ratio: the error against its tolerance (>= 0, passing at 1, error_tolerance already in it).
    TimestepProposal compute(double ratio, int newton_iterations, int order);

    AdvancedTimestepConfig config;
    double dt_current;
    double dt_previous;
    double previous_error = 0.0;  // error ratio of the last accepted evaluation, 0 = none
    int rejection_count = 0;
    std::array<double, history_length> dt_history{};  // newest first
    std::size_t dt_history_count = 0;

private:
    double newton_factor(int newton_iterations) const;
    double error_factor(double ratio, int order) const;
    void remember_step();
    double damp_oscillation(double dt_new) const;
};

}  // namespace tarvex::v1
