#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/solvers/newton/newton_options.hpp"

namespace tarvex::v1 {

// The first setting of an options record that no run can work with: a NaN, a tolerance or
// a factor out of its range, a negative count or order. Such a value would otherwise stall
// the step size at its floor, accept every step unchecked or loop without end.
struct InvalidOption {
    std::string field;  // dotted path from the record, as "timestep_config.safety_factor"
    std::string value;  // as a standard stream writes it: "-1", "nan", "inf"
    std::string rule;   // what the value must be, as "must be finite and > 0"
};

// "Invalid option " + field + " = " + value + ": " + rule.
std::string invalid_option_message(const InvalidOption& invalid);

// Every Newton setting a solve reads; field names start with prefix. num_nodes and
// num_branches are not checked: the solvers' owners overwrite them from the circuit.
std::optional<InvalidOption> find_invalid_newton_option(const NewtonOptions& options, std::string_view prefix);

// What a transient run from an initial state reads beyond its time window, step bounds and
// thermal settings (checked on their own by the run's input validation): step, error and
// order control, stiffness handling, recovery, Newton and linear-solver settings, the
// control sample time and the switching energies.
std::optional<InvalidOption> find_invalid_transient_option(const SimulationOptions& options);

// What periodic shooting reads beyond its period: a tolerance that is not a finite number,
// or is negative, would end the search after one cycle or never; a relaxation that is not
// a finite positive number would move the state nowhere, or to NaN. Field names start with
// prefix.
std::optional<InvalidOption> find_invalid_periodic_option(const PeriodicSteadyStateOptions& options,
                                                          std::string_view prefix);

// The samples harmonic balance solves for: max(num_samples, 3), since fewer than three
// cannot tell a period's harmonics apart.
int harmonic_balance_sample_count(const HarmonicBalanceOptions& options);

// What a num_samples below 3 stands for, said where it is given ("num_samples 1 is below 3:
// harmonic balance takes 3 samples"), or nothing.
std::optional<std::string> harmonic_balance_sample_meaning(const HarmonicBalanceOptions& options);

// What a DC operating point reads: tstart, the strategy chain of dc_config and the linear
// solver.
std::optional<InvalidOption> find_invalid_dc_option(const SimulationOptions& options);

}  // namespace tarvex::v1
