#pragma once

#include <cstdint>

namespace tarvex::v1 {

enum class DCStrategy : int {
    Direct = 0,
    GminStepping = 1,
    SourceStepping = 2,
    PseudoTransient = 3,
    Auto = 4,
};

// Hints for the initial guess of a node's voltage.
enum class DeviceHint : int {
    None = 0,
    DiodeAnode = 1,
    DiodeCathode = 2,
    MOSFETGate = 3,
    MOSFETDrain = 4,
    MOSFETSource = 5,
    BJTBase = 6,
    BJTCollector = 7,
    BJTEmitter = 8,
    SupplyPositive = 9,
    SupplyNegative = 10,
    Ground = 11,
};

struct GminConfig {
    double initial_gmin = 1e-2;
    double final_gmin = 1e-12;
    double reduction_factor = 10.0;
    int max_steps = 20;
    bool enable_logging = false;

    // Number of reductions from initial_gmin down to final_gmin; max_steps when the
    // factor cannot reduce (<= 1) or a value is not finite; at most the largest int.
    int required_steps() const;
};

struct SourceSteppingConfig {
    double initial_scale = 0.0;
    double final_scale = 1.0;
    double initial_step = 0.25;
    double min_step = 0.01;
    double max_step = 0.5;
    int max_steps = 100;
    double step_increase = 1.5;
    double step_decrease = 0.5;
    int max_failures = 5;
    bool enable_logging = false;
};

struct PseudoTransientConfig {
    double initial_dt = 1e-9;
    double max_dt = 1000.0;
    double min_dt = 1e-15;
    double dt_increase = 2.0;
    double dt_decrease = 0.5;
    double convergence_threshold = 1e-6;
    int max_iterations = 1000;
    double pseudo_capacitance = 1e-9;  // from each node to ground (F)
    bool enable_logging = false;
};

struct InitializationConfig {
    double default_voltage = 0.0;
    double supply_voltage = 12.0;
    double diode_forward = 0.7;
    double mosfet_threshold = 2.0;
    bool use_zero_init = false;
    bool use_warm_start = true;
    int max_random_restarts = 5;
    std::uint64_t random_seed = 42;
    double random_voltage_range = 5.0;
};

struct DCConvergenceConfig {
    DCStrategy strategy = DCStrategy::Auto;
    GminConfig gmin_config;
    SourceSteppingConfig source_config;
    PseudoTransientConfig pseudo_config;
    InitializationConfig init_config;
    bool enable_random_restart = true;  // random restarts end the Auto chain
    int max_strategy_attempts = 3;
};

}  // namespace tarvex::v1
