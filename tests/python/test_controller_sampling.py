"""A PI controller with a control sample time is sampled on the instants k * P, in runs of
fixed steps as in runs of variable steps, whatever the step's relation to P."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv
from test_pwm_generator import PERIOD, V_REF, closed_loop_reference, load

P = 10e-6
KP, KI = 0.5, 2e3
AMPLITUDE, OFFSET, FREQUENCY = 1.0, 0.25, 7.3e3

SAMPLED_PI = f"""schema: tarvex-v1
version: 1
components:
  - {{type: voltage_source, name: Vs, nodes: [a, 0],
     waveform: {{type: sine, amplitude: {AMPLITUDE}, offset: {OFFSET}, frequency: {FREQUENCY}}}}}
  - {{type: resistor, name: R1, nodes: [a, 0], value: 1k}}
  - {{type: resistor, name: Rctl, nodes: [ctl, 0], value: 1k}}
  - {{type: pi_controller, name: PI1, nodes: [a, 0, ctl], kp: {KP}, ki: {KI}}}
simulation:
  control_mode: discrete
  control_sample_time: 10u
"""


def sampled_law(t):
    """The PI output held at each time of t under the sampled law: sample k at k * P reads
    the input there and integrates it over the period since sample k - 1 (sample 0 at the
    run's start integrates nothing)."""
    samples = int(t[-1] / P + 1e-9) + 1
    instants = np.arange(samples) * P
    error = OFFSET + AMPLITUDE * np.sin(2.0 * math.pi * FREQUENCY * instants)
    integral = np.cumsum(np.r_[0.0, error[1:] * P])
    outputs = KP * error + KI * integral
    return outputs[np.floor(t / P + 1e-9).astype(int)]


# (step mode, dt, how close the law must hold). Every step ends on the instants, fixed ones
# as variable ones, as on a source edge: with dt = P / 10.0001 the grid point before an
# instant falls 0.1 ns short of it, and the step from there ends on the instant, where the
# controller samples; the grid point holds the sample before (a grid point once took such an
# instant as its own, and the controller read the circuit that much early).
STEPS = {
    "fixed 300 ns": (tv.StepMode.Fixed, 300e-9, 1e-9),  # instants every 33 1/3 steps
    "fixed 100 ns": (tv.StepMode.Fixed, 100e-9, 1e-9),  # instants on grid points
    "fixed 170 ns": (tv.StepMode.Fixed, 170e-9, 1e-9),
    "fixed P / 10.0001": (tv.StepMode.Fixed, P / 10.0001, 1e-9),
    "variable": (tv.StepMode.Variable, 300e-9, 1e-9),
}


@pytest.mark.parametrize("steps", STEPS)
def test_a_sampled_pi_follows_the_sampled_law(steps):
    mode, dt, atol = STEPS[steps]
    parser = tv.YamlParser()
    circuit, options = parser.load_string(SAMPLED_PI)
    assert parser.errors == []
    options.tstop, options.step_mode, options.dt = 1e-3, mode, dt
    result = tv.Simulator(circuit, options).run_transient()
    assert result.success, result.message
    t, output = np.array(result.time), np.array(result.virtual_channels["PI1"])
    if mode == tv.StepMode.Fixed:
        # Only the grid is recorded: the samples between grid points are not rows.
        assert len(t) == math.ceil(options.tstop / dt - 1e-9) + 1
    # A sample taken late reads the sine elsewhere (up to 0.3 V a step of 300 ns here) and
    # holds until the next: every held value would be off.
    np.testing.assert_allclose(output, sampled_law(t), rtol=0, atol=atol)


def test_a_closed_loop_buck_at_a_fixed_step_that_does_not_divide_the_period():
    # Sampled at 10.2, 20.4, 30.6 us ... the loop ran 0.3 % off the exact sampled loop at 1 ms.
    stop = 3e-3
    circuit, options = load(
        "  - {type: voltage_source, name: Vref, nodes: [ref, 0], value: 20}\n"
        "  - {type: pi_controller, name: PI1, nodes: [ref, out, ctl], kp: 0.01, ki: 20, output_min: 0, output_max: 1}\n"
        "  - {type: pwm_generator, name: PWM1, nodes: [ctl], frequency: 100k, duty_from_channel: PI1, target: S1}\n",
        stop, step_mode=tv.StepMode.Fixed, dt=300e-9)
    result = tv.Simulator(circuit, options).run_transient()
    assert result.success, result.message
    t, out = np.array(result.time), np.array(result.states)[:, circuit.signal_names().index("V(out)")]
    reference = closed_loop_reference(300)
    for periods in (100, 150, 200, 250, 300):
        assert np.interp(periods * PERIOD, t, out) == pytest.approx(reference[periods], rel=2e-4)
