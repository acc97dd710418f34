"""Every answer that fits in a double is computed, however large: the norms, products and
divided differences on the way are scaled so that they do not overflow where the values
they measure do not. Voltages above about 1.34e154 V once failed the DC point (the square
of the residual overflowed), a power of 1e200 W was refused as an overflow, and a sine of
1e300 V took 160 times the steps of one of 1e250 V."""

import numpy as np
import pytest

import tarvex.v2 as tv


@pytest.mark.parametrize("volts, ohms", [(1e150, 1e3), (1e155, 1e3), (1e300, 1e3), (1e300, 1e-5), (1e-300, 1e3)])
def test_the_dc_point_of_a_source_across_a_resistor(volts, ohms):
    c = tv.Circuit()
    x = c.add_node("x")
    c.add_voltage_source("V1", x, -1, volts)
    c.add_resistor("R1", x, -1, ohms)
    dc = tv.Simulator(c, tv.SimulationOptions()).dc_operating_point()
    assert dc.success, dc.message
    v, i = np.asarray(dc.newton_result.solution)
    assert v == pytest.approx(volts, rel=1e-12)
    assert i == pytest.approx(-volts / ohms, rel=1e-12)


def test_a_finite_power_from_values_whose_square_overflows():
    # 1e200 V across 1e200 Ohm: 1 A and 1e200 W, every value finite.
    c = tv.Circuit()
    x = c.add_node("x")
    c.add_voltage_source("V1", x, -1, 1e200)
    c.add_resistor("R1", x, -1, 1e200)
    options = tv.SimulationOptions()
    options.tstop = 1e-6
    result = tv.Simulator(c, options).run_transient()
    assert result.success, result.message
    power = {d.device_name: d for d in result.loss_summary.device_losses}["R1"]
    assert power.breakdown.total() == pytest.approx(1e200, rel=1e-9)


def rc_from_rest(amplitude):
    c = tv.Circuit()
    x, y = c.add_node("x"), c.add_node("y")
    c.add_sine_voltage_source("V1", x, -1, amplitude, 1e3)
    c.add_resistor("R1", x, y, 1e3)
    c.add_capacitor("C1", y, -1, 1e-6)
    options = tv.SimulationOptions()
    options.tstop, options.step_mode, options.enable_losses = 2e-3, tv.StepMode.Variable, False
    result = tv.Simulator(c, options).run_transient()
    assert result.success, result.message
    return result, np.asarray(result.time), np.array(result.states)[:, 1] / amplitude


def test_a_sine_near_the_top_of_the_range_takes_the_steps_of_a_smaller_one():
    # Error control is relative at these sizes: the same circuit scaled by 1e50 is the same
    # problem. Its output is the RC low-pass's response from rest to sin(wt).
    smaller, _, _ = rc_from_rest(1e250)
    larger, t, v = rc_from_rest(1e300)
    assert larger.total_steps <= 1.1 * smaller.total_steps
    wt = 2e3 * np.pi * 1e-3
    w = 2e3 * np.pi
    exact = (np.sin(w * t) - wt * np.cos(w * t) + wt * np.exp(-t / 1e-3)) / (1 + wt**2)
    assert np.max(np.abs(v - exact)) < 1e-3
