#pragma once

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1 {

// What a circuit holds that makes it a switching circuit.
struct SwitchingCensus {
    int switches = 0;            // IdealSwitch, VoltageControlledSwitch, MOSFET, IGBT
    int switching_devices = 0;   // the switches plus IdealDiode
    int pwm_generators = 0;      // virtual "pwm_generator" components
    int switching_controls = 0;  // virtual relay, hysteresis, comparator, pwm_generator, PI, PID, state_machine
};

SwitchingCensus take_switching_census(const Circuit& circuit);

// The robust Newton iteration of switching circuits and of transient recovery: damped and
// limited steps inside a trust region, no stall detection, at least min_iterations iterations.
void harden_newton_options(NewtonOptions& newton, int min_iterations);

// Hardens the options for a circuit with switches or switching control blocks: variable-step
// settings, integrator and retries, transient Gmin, Newton hardening and the linear-solver stack.
void apply_switching_profile(SimulationOptions& options, const SwitchingCensus& census);

// The control sample time a run uses: an explicit positive sample time, else (Auto) one
// period of the fastest PWM in the circuit, else 0 (continuous control).
double effective_control_sample_time(const SimulationOptions& options, const Circuit& circuit);

// The adaptations a simulator makes to its copy of the options for a circuit: node and
// branch counts, the step-mode coupling, the switching profile (only when the stack may
// fall back) and the control sample time, which is also written into the circuit.
void adapt_options_to_circuit(SimulationOptions& options, Circuit& circuit);

}  // namespace tarvex::v1
