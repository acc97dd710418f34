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

// Step-size controller of a variable-step run: PI control of the local error ratio blended
// with feedback from the Newton iteration count, with rate smoothing and damping of
// alternating step sizes. The transient loop writes dt_current and dt_previous after every
// accepted step; compute writes dt_current only on a rejection.
struct AdvancedTimestepController {
    static constexpr std::size_t history_length = 10;

    AdvancedTimestepController() : AdvancedTimestepController(AdvancedTimestepConfig{}) {}
    // Current and previous step start at config.dt_initial.
    explicit AdvancedTimestepController(const AdvancedTimestepConfig& settings);
    // The options' timestep settings with the run's step bounds dt_min and dt_max, and the
    // initial step timestep_config.dt_initial when positive, else options.dt.
    explicit AdvancedTimestepController(const SimulationOptions& options);

    // A run starts: the state as constructed, whatever an earlier run left, so that a run
    // depends on its own inputs only.
    void start_run();

    // ratio: local error estimate as a ratio to its tolerance (>= 0, passing at 1; the
    // estimate already holds config.error_tolerance); newton_iterations of the step; order:
    // integration order.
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
