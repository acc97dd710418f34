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

// PI gains with Newton feedback, bounded growth and shrink, BDF order control between 1 and 2;
// step bounds and error tolerance are the caller's.
void set_switching_step_control(SimulationOptions& options);

// BDF1 once steps keep being rejected or Newton keeps needing many iterations, with a cooldown.
void harden_stiffness_handling(StiffnessConfig& stiffness);
// From the first retry, at least 1e-8 S growing tenfold to at least 1 mS.
void harden_transient_gmin(FallbackPolicyOptions& fallback);

// For switches or switching control blocks: step settings, integrator, retries, Gmin, Newton
// and the linear-solver stack.
void apply_switching_profile(SimulationOptions& options, const SwitchingCensus& census);

// An explicit positive sample time, else (Auto) the fastest PWM's period, else 0 (continuous).
double effective_control_sample_time(const SimulationOptions& options, const Circuit& circuit);

// A simulator's copy of the options for a circuit: node and branch counts, the step mode,
// the switching profile (when the stack may fall back) and the control sample time, also
// written into the circuit. Refused options get neither profile nor sample time.
void adapt_options_to_circuit(SimulationOptions& options, Circuit& circuit);

}  // namespace tarvex::v1
