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

// The step controller of a switching run: PI gains with Newton-iteration feedback, bounded
// growth and shrink, and BDF order control between orders 1 and 2. The step bounds and the
// error tolerance are the caller's.
void set_switching_step_control(SimulationOptions& options);

// Stiffness handling of switching transients: BDF1 once steps keep being rejected or
// Newton keeps needing many iterations, and a cooldown before switching back.
void harden_stiffness_handling(StiffnessConfig& stiffness);
// Transient Gmin from the first retry on, starting at 1e-8 S at least and growing tenfold
// up to 1 mS at least.
void harden_transient_gmin(FallbackPolicyOptions& fallback);

// Hardens the options for a circuit with switches or switching control blocks: variable-step
// settings, integrator and retries, transient Gmin, Newton hardening and the linear-solver stack.
void apply_switching_profile(SimulationOptions& options, const SwitchingCensus& census);

// The control sample time a run uses: an explicit positive sample time, else (Auto) one
// period of the fastest PWM in the circuit, else 0 (continuous control).
double effective_control_sample_time(const SimulationOptions& options, const Circuit& circuit);

// The adaptations a simulator makes to its copy of the options for a circuit: node and
// branch counts, the step-mode coupling, the switching profile (only when the stack may
// fall back) and the control sample time, which is also written into the circuit. Options
// that find_invalid_transient_option refuses get neither the profile nor the sample time.
void adapt_options_to_circuit(SimulationOptions& options, Circuit& circuit);

}  // namespace tarvex::v1
