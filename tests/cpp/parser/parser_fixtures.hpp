/*
 * Holds four complete netlists in the tarvex-v1 YAML schema as raw string literals, each opening
 * with the schema and version header the parser expects. Together they cover flow and block
 * mappings for components, models reached through use and extended through extends, short and long
 * type names, nested waveform, loss and thermal maps, list-valued block parameters, and a
 * simulation section that touches every group of run options. The strings are inline const objects
 * at namespace scope, so every translation unit that includes the header shares one definition of
 * each. fixture_netlists gathers them so a test can loop over all four, while the
 * simulation-section tests read rich_simulation_netlist directly and expect exactly three
 * removed-backend errors from it.
 */
#pragma once

#include <string>
#include <vector>

namespace tarvex::v1::parser::testing {

// 24 V to 12 V buck stage: the PWM source drives switch S1 at 100 kHz, 50 % duty.
inline const std::string buck_converter_netlist = R"(schema: tarvex-v1
version: 1
models:
  power_switch: {type: switch, ron: 10m, roff: 1meg}
components:
  - {type: voltage_source, name: Vin, nodes: [in, 0], value: 24}
  - name: Vgate
    type: voltage_source
    nodes: [gate, 0]
    target: S1
    waveform: {type: pwm, v_high: 10, v_low: 0, frequency: 100k, duty: 0.5}
  - {use: power_switch, name: S1, nodes: [in, sw]}
  - {type: diode, name: D1, nodes: [0, sw], ron: 1m}
  - {type: inductor, name: L1, nodes: [sw, out], value: 100u}
  - {type: capacitor, name: C1, nodes: [out, 0], value: 47u, ic: 12}
  - {type: resistor, name: Rload, nodes: [out, 0], value: 6}
)";

// One of each surrogate and a few devices, for tests that feed the parser odd variants.
inline const std::string mixed_netlist = R"(schema: tarvex-v1
version: 1
models:
  base: {type: mosfet, vth: 3, params: {kp: 0.2, lambda: 0.02}}
  derived: {extends: base, is_nmos: false}
components:
  - {type: V, name: V1, nodes: [a, 0], waveform: {type: sine, amplitude: 325, frequency: 50}}
  - {type: V, name: V2, nodes: [g, 0], target_component: S2, waveform: {type: pulse, v_pulse: 5, t_width: 1u, period: 10u}}
  - {type: S, name: S2, nodes: [a, b], initial_state: true}
  - {use: derived, name: M1, nodes: [g, b, 0]}
  - {type: q, name: Q1, nodes: [g, b, 0], g_on: 1k, v_ce_sat: 2}
  - {type: t, name: T1, nodes: [a, 0, c, 0], turns_ratio: 2}
  - {type: snubber, name: SN1, nodes: [b, 0], resistance: 100, capacitance: 1n}
  - {type: vcswitch, name: VS1, nodes: [g, a, c], v_threshold: 1}
  - {type: i, name: I1, nodes: [c, 0], value: 1m}
  - {type: bjt_npn, name: QB1, nodes: [g, c, 0], beta: 100}
  - {type: scr, name: SCR1, nodes: [g, a, c], holding_current: 0.1}
  - {type: fuse, name: F1, nodes: [a, d], initial_state: blown, i2t: 5}
  - {type: breaker, name: CB1, nodes: [d, 0], trip: 10}
  - {type: relay, name: K1, nodes: [g, 0, a, b, c], initial_state: energized}
  - {type: sat_inductor, name: LS1, nodes: [c, 0], inductance: 1m, saturation_current: 2}
  - {type: coupled_inductor, name: LC1, nodes: [a, 0, c, 0], l1: 1m, l2: 4m, mutual_inductance: 1.8m}
  - {type: gain, name: G1, nodes: [a, b], gain: 2}
)";

// Control blocks with list-valued parameters, and loss and thermal blocks of every form.
inline const std::string control_and_thermal_netlist = R"(schema: tarvex-v1
version: 1
models:
  fet: {type: mosfet, thermal: {rth: 0.5, cth: 10m, shared_sink_id: hs, shared_sink_rth: 1, shared_sink_cth: 2}}
components:
  - {use: fet, name: M1, nodes: [g, d, 0], loss: {eon: 1m, eoff: 2m}}
  - name: M2
    use: fet
    nodes: [g, d2, 0]
    loss:
      model: datasheet
      axes: {current: [10, 20], voltage: [400], temperature: [25, 125]}
      eon: [1m, 2m, 3m, 4m]
      err: [0, 0, 0, 0]
  - {type: diode, name: D1, nodes: [d, 0], thermal: {network: cauer, rth_stages: [0.1, 0.2], cth_stages: [1m, 2m]}}
  - {type: pi_controller, name: PI1, nodes: [ref, fb, ctl], kp: 0.1, ki: 100, output_min: 0, output_max: 1}
  - {type: pwm_generator, name: PWM1, nodes: [ctl], frequency: 10k, duty_from_channel: PI1, target: M1}
  - {type: lookup_table, name: LUT1, nodes: [ref, 0], x: [0, 10], y: [0, 20], mode: nearest}
  - {type: lookup_table, name: LUT2, nodes: [fb, 0], table: [[0, 1], {x: 4, y: 9}], mapping: {0: 1, 2: 3}}
  - {type: transfer_function, name: TF1, nodes: [ref, 0], num: [0.5], den: [1, -0.5]}
  - {type: state_machine, name: SM1, nodes: [a, b], mode: set_reset, params: {threshold: 0.5}}
  - {type: math_block, name: MB1, nodes: [a, b, c], operation: div}
  - {type: scope, name: SC1, nodes: [a, b, c]}
)";

// A `simulation` section that sets every group of run options, with the advanced overlay
// and the removed backend keys.
inline const std::string rich_simulation_netlist = R"(schema: tarvex-v1
version: 1
simulation:
  tstart: 0
  tstop: 2m
  dt: 100n
  dt_min: 1p
  step_mode: variable
  control: {mode: discrete, sample_time: 10u}
  formulation: projected_wrapper
  enable_events: true
  enable_losses: yes
  max_step_retries: 8
  backend: auto
  thermal: {enabled: true, ambient: 40, policy: loss_with_scaling, default_rth: 0.5, default_cth: 10m}
  fallback: {trace_retries: true, gmin_initial: 1n, enable_native_reentry: false}
  model_regularization:
    enable_auto: true
    retry_threshold: 3
    max_escalations: 2
    mosfet_kp_max: 10
    diode_g_off_min: 0
  integrator: tr-bdf2
  newton: {max_iterations: 40, initial_damping: 0.9, enable_trust_region: true, trust_radius: 5}
  timestep: {preset: power_electronics, dt_max: 10u, target_newton_iterations: 6}
  lte: {method: richardson, voltage_tolerance: 1m, current_tolerance: 1u}
  bdf: {enable: true, min_order: 1, max_order: 2, initial_order: 1}
  solver:
    order: [klu, sparselu]
    fallback_order: [gmres]
    preconditioner: ilut
    linear: {allow_fallback: true, size_threshold: 100, diag_min_threshold: 1e-12}
    iterative: {max_iterations: 100, tolerance: 1e-9, restart: 20, preconditioner: jacobi}
    nonlinear:
      anderson: {enable: true, depth: 4, beta: 0.8}
      broyden: {enable: false, max_size: 50}
      newton_krylov: {enable: false}
      trust_region: {enable: true, radius: 2, min: 1u, max: 1k}
      reuse_jacobian_pattern: true
  advanced:
    adaptive_timestep: true
    integration: gear
    fallback: {gmin_max: 1m, gmin_growth: 5, gmin_retry_threshold: 3}
    sundials: {rtol: 1e-6}
  shooting: {period: 20m, max_iterations: 10, tolerance: 1e-8, relaxation: 0.5, store_last_transient: true}
  hb: {period: 20m, num_samples: 16, initialize_from_transient: false}
components:
  - {type: voltage_source, name: V1, nodes: [in, 0], value: 12}
  - {type: resistor, name: R1, nodes: [in, out], value: 1k}
  - {type: capacitor, name: C1, nodes: [out, 0], value: 1u}
)";

// Builds a fresh vector on each call, copying the four fixture strings in declaration order: buck
// converter, mixed devices, control and thermal, rich simulation. Because the elements are copies,
// a test may edit or mutate them without touching the shared constants. An index into the result
// always picks the same fixture, so a test can report a failing fixture by its position.
inline std::vector<std::string> fixture_netlists() {
    // The rich simulation fixture comes last, and under the default strict parse it yields the
    // removed-backend errors listed in RichFixtureReadsEveryGroup, so a loop over all four that
    // expects no errors has to allow for that entry.
    return {buck_converter_netlist, mixed_netlist, control_and_thermal_netlist, rich_simulation_netlist};
}

}  // namespace tarvex::v1::parser::testing
