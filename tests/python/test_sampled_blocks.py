"""Sampled blocks (a sample_hold, a PI controller with a control sample time) sample at
t0 + k * P whatever the steps do."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv

P = 100e-6
FREQUENCY, AMPLITUDE, OFFSET = 1.37e3, 1.0, 0.2  # no instant repeats a value of the sine

SAMPLE_HOLD = f"""schema: tarvex-v1
version: 1
components:
  - {{type: voltage_source, name: V1, nodes: [a, 0],
     waveform: {{type: sine, amplitude: {AMPLITUDE}, offset: {OFFSET}, frequency: {FREQUENCY}}}}}
  - {{type: resistor, name: R1, nodes: [a, 0], value: 1k}}
  - {{type: sample_hold, name: SH, nodes: [a, 0], sample_period: 100u}}
simulation: {{tstop: 5m}}
"""


def sine(t):
    return OFFSET + AMPLITUDE * np.sin(2.0 * math.pi * FREQUENCY * t)


STEPS = {
    "fixed 1 us": {"step_mode": tv.StepMode.Fixed, "dt": 1e-6},
    "fixed 7.3 us": {"step_mode": tv.StepMode.Fixed, "dt": 7.3e-6},  # instants between grid points
    "fixed 30 us": {"step_mode": tv.StepMode.Fixed, "dt": 30e-6},
    "default options": {},
    "variable 7 us": {"step_mode": tv.StepMode.Variable, "dt": 7e-6},
}


@pytest.mark.parametrize("steps", STEPS)
def test_a_sample_hold_holds_the_input_of_each_instant(steps):
    parser = tv.YamlParser()
    circuit, options = parser.load_string(SAMPLE_HOLD)
    assert parser.errors == []
    for name, value in STEPS[steps].items():
        setattr(options, name, value)
    result = tv.Simulator(circuit, options).run_transient()
    assert result.success, result.message
    t, held = np.array(result.time), np.array(result.virtual_channels["SH"])
    # Over each period the channel holds the sine at the period's start. A block timed
    # from its previous sample's actual time drifts off the instants (2917 us for the 29th
    # at 1 us steps) and holds the sine elsewhere: 0.5 off and more.
    np.testing.assert_allclose(held, sine(np.floor(t / P + 1e-9) * P), rtol=0, atol=1e-12)
    if options.step_mode == tv.StepMode.Variable or STEPS[steps].get("dt") == 1e-6:
        # The instants themselves are samples: the steps end on them.
        instants = np.arange(1, 51) * P  # up to tstop
        nearest = np.abs(t[:, None] - instants[None, :]).min(axis=0)
        assert nearest.max() < 1e-15
        changes = t[1:][np.diff(held) != 0]
        np.testing.assert_allclose(changes, instants, rtol=0, atol=1e-15)
