#pragma once

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/solvers/dc/dc_analysis_result.hpp"

namespace tarvex::v1 {

// The DC operating point of a circuit under a simulation's options, with the strategy
// chain of options.dc_config on the stack of options.linear_solver. The Newton solver runs
// with default options (the circuit's node and branch counts only): options.newton_options
// belong to the transient steps.
//
// A function of the circuit and the options only, whatever ran on the circuit before: the
// sources and the switches they drive as at options.tstart, capacitors open and inductors
// shorted, the companion histories at the devices' initial conditions. It leaves the
// circuit in its DC setting: time tstart, a 1e6 s timestep on the circuit and every
// capacitor and inductor, BDF1 and backward-Euler companions, and those histories.
DCAnalysisResult compute_dc_operating_point(Circuit& circuit, const SimulationOptions& options);

}  // namespace tarvex::v1
