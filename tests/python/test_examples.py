"""Every example under examples/ runs and lands on a number found without the engine.

The references are closed forms of the converters' steady states, an integration of the
rectifier's equation written here with numpy, the exact piecewise-linear solution of the
closed-loop buck's start-up, and, for the periodic steady state, a long transient that the
example itself compares against.
"""

import contextlib
import io
import math
import pathlib
import re
import runpy

import numpy as np
import pytest

import tarvex.v2 as tv
from piecewise_buck import Buck

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def load(name):
    parser = tv.YamlParser()
    circuit, options = parser.load(EXAMPLES / name)
    assert parser.errors == []
    return circuit, options


def run_script(name):
    """The script's printed text, run as `python examples/<name>` runs it."""
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        runpy.run_path(str(EXAMPLES / name), run_name="__main__")
    return output.getvalue()


def window_average(t, values, start):
    keep = t >= start - 1e-12
    return np.trapezoid(values[keep], t[keep]) / (t[keep][-1] - t[keep][0])


def step_average(t, powers, start):
    """The average of a loss channel from start on: each sample is the average power over
    the step that ends there."""
    ends_inside = t[1:] > start + 1e-12
    step = np.diff(t)[ends_inside]
    return np.sum(powers[1:][ends_inside] * step) / np.sum(step)


def test_synchronous_buck_losses_and_junction_temperature():
    circuit, options = load("synchronous_buck_thermal.yaml")
    result = tv.Simulator(circuit, options).run_transient(circuit.initial_state())
    assert result.success, result.message

    # The netlist's numbers.
    vin, duty, f, inductance, load_r, r_on = 48.0, 0.5, 100e3, 100e-6, 5.0, 1.0 / 100.0
    ambient, rth_total = 25.0, 2.0 + 6.0

    def e_on(temperature):  # J at 20 A and 100 V, linear in temperature between 25 and 125 C
        return 40e-6 + (60e-6 - 40e-6) * (temperature - 25.0) / 100.0

    def e_off(temperature):
        return 20e-6 + (30e-6 - 20e-6) * (temperature - 25.0) / 100.0

    # Averaged synchronous buck: the switch node is duty * vin less the on-resistance drop,
    # which both switches share, and the inductor current ripples by the volt-seconds of
    # the on time.
    v_out = duty * vin * load_r / (load_r + r_on)
    i_out = v_out / load_r
    ripple = (vin - v_out - i_out * r_on) * duty / (inductance * f)
    valley, peak = i_out - ripple / 2.0, i_out + ripple / 2.0
    conduction = duty * r_on * (i_out**2 + ripple**2 / 12.0)
    scale = vin / 100.0 / 20.0
    # Each edge books E(I, V, Tj): the high side turns on at the valley and off at the peak,
    # the low side the other way round. The energy grows linearly with temperature, and the
    # junction sits at ambient + P * Rth: P(Tj) is linear, so Tj solves a linear equation.
    currents = {"M_high": (valley, peak), "M_low": (peak, valley)}
    expected = {}
    for name, (i_on, i_off) in currents.items():
        at_25 = conduction + f * scale * (e_on(25.0) * i_on + e_off(25.0) * i_off)
        slope = f * scale * ((e_on(125.0) - e_on(25.0)) * i_on + (e_off(125.0) - e_off(25.0)) * i_off) / 100.0
        rise = rth_total * at_25 / (1.0 - rth_total * slope)
        switching = f * scale * (e_on(25.0 + rise) * i_on + e_off(25.0 + rise) * i_off)
        expected[name] = (conduction, switching, ambient + rise)

    t = np.asarray(result.time)
    channels = result.virtual_channels
    last = t[-1] - 20.0 / f  # the last 20 switching periods, thermally settled
    summary = {d.device_name: d.breakdown for d in result.loss_summary.device_losses}
    for name, (conduction_w, switching_w, junction) in expected.items():
        assert summary[name].conduction == pytest.approx(conduction_w, rel=0.01)
        measured_switching = step_average(t, np.asarray(channels[f"Psw_on({name})"]), last) + step_average(
            t, np.asarray(channels[f"Psw_off({name})"]), last)
        assert measured_switching == pytest.approx(switching_w, rel=0.01)
        assert window_average(t, np.asarray(channels[f"T({name})"]), last) == pytest.approx(junction, abs=0.05)
    assert window_average(t, np.asarray(channels["Vout"]), last) == pytest.approx(v_out, rel=2e-3)


def rectifier_output_by_rk4(t_stop, step):
    """The bridge rectifier's capacitor voltage from an RK4 integration of its equation.

    Two diodes conduct while |v_supply| exceeds the capacitor voltage: the line resistance
    and the two diodes' on-resistance carry (|v_supply| - v) into the capacitor and load;
    otherwise only the load discharges it (the reverse leakage of 1 nS is 3e-7 A, ignored).
    """
    amplitude, f, line_r, diode_r, c, load_r = 325.0, 50.0, 1.0, 1e-3, 470e-6, 100.0

    def dv(t, v):
        supply = abs(amplitude * math.sin(2.0 * math.pi * f * t))
        return (max(supply - v, 0.0) / (line_r + 2.0 * diode_r) - v / load_r) / c

    n = int(round(t_stop / step))
    v = np.zeros(n + 1)
    for k in range(n):
        t, x = k * step, v[k]
        k1 = dv(t, x)
        k2 = dv(t + step / 2, x + step / 2 * k1)
        k3 = dv(t + step / 2, x + step / 2 * k2)
        k4 = dv(t + step, x + step * k3)
        v[k + 1] = x + step / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
    return np.arange(n + 1) * step, v


def test_bridge_rectifier_matches_an_independent_integration():
    circuit, options = load("bridge_rectifier.yaml")
    result = tv.Simulator(circuit, options).run_transient(circuit.initial_state())
    assert result.success, result.message
    t = np.asarray(result.time)
    v = np.asarray(result.virtual_channels["Vdc"])
    t_ref, v_ref = rectifier_output_by_rk4(options.tstop, 4e-6)
    last = options.tstop - 20e-3
    assert window_average(t, v, last) == pytest.approx(window_average(t_ref, v_ref, last), rel=5e-4)
    keep, keep_ref = t >= last, t_ref >= last
    assert v[keep].max() == pytest.approx(v_ref[keep_ref].max(), rel=5e-4)
    assert v[keep].min() == pytest.approx(v_ref[keep_ref].min(), rel=5e-4)


def test_periodic_steady_state_by_shooting_matches_a_long_transient():
    example = runpy.run_path(str(EXAMPLES / "periodic_steady_state.py"))
    with contextlib.redirect_stdout(io.StringIO()):
        figures = example["main"]()
    assert figures["largest_difference"] < 1e-3  # V, on an output of about 295 V
    assert figures["shooting_average"] == pytest.approx(figures["transient_average"], abs=1e-3)
    assert figures["shooting_iterations"] < 50


def test_buck_scripts_print_their_closed_forms():
    text = run_script("buck_dc_operating_point.py")
    # The switch closed: the inductor a short, the capacitor open, so V(out) is 24 V
    # divided between the 1 mOhm switch and the 6 ohm load.
    v_out = float(re.search(r"V\(out\)\s+(\S+)", text).group(1))
    assert v_out == pytest.approx(24.0 * 6.0 / (6.0 + 1e-3), abs=1e-5)

    text = run_script("buck_transient.py")
    # Duty 0.5 of 48 V, less the drops across the 1 mOhm switch and diode at 4.8 A.
    average = float(re.search(r"output voltage\s+(\S+) V average", text).group(1))
    assert 23.9 < average < 24.0


def test_closed_loop_buck_regulates_to_its_reference():
    circuit, options = load("closed_loop_buck.yaml")
    result = tv.Simulator(circuit, options).run_transient(circuit.initial_state())
    assert result.success, result.message
    assert list(result.events) == []  # no node left without a path to ground
    vin, reference, r_on, load_r, inductance, capacitance, period = 48.0, 12.0, 0.05, 3.0, 100e-6, 100e-6, 1e-5
    t = np.asarray(result.time)
    out = np.asarray(result.virtual_channels["Vout"])

    # Start-up: the exact piecewise-linear buck under the same law, the controller sampled at
    # each period's start and the switch closed where the carrier lies below its duty.
    buck = Buck(vin, inductance, capacitance, load_r, 1.0 / r_on, 1e-9)
    samples = buck.closed_loop(period, 0.01, 40.0, reference, 0.9, 300)
    for periods in (100, 200, 300):  # 1, 2 and 3 ms
        assert np.interp(periods * period, t, out) == pytest.approx(samples[periods], rel=1e-3)

    last = t[-1] - 1e-3  # the last 100 switching periods
    average = window_average(t, out, last)
    assert average == pytest.approx(reference, rel=2e-3)
    # Switch and diode share r_on, so the switch node averages duty * vin - r_on * i_L,
    # and the inductor carries the load current on average.
    duty = window_average(t, np.asarray(result.virtual_channels["PWM.duty"]), last)
    assert duty == pytest.approx((average + r_on * average / load_r) / vin, rel=2e-4)
    # The ripple of an open-loop buck at that duty: the inductor current falls by
    # (V_out + r_on i_L) (1 - duty) T / L while the switch is open, and the capacitor takes
    # that triangle, whose charge above the average is ripple T / 8.
    ripple_current = (average + r_on * average / load_r) * (1.0 - duty) * period / inductance
    ripples = [np.ptp(out[(t >= t[-1] - (k + 1) * period - 1e-12) & (t <= t[-1] - k * period + 1e-12)])
               for k in range(10)]
    assert np.mean(ripples) == pytest.approx(ripple_current * period / (8.0 * capacitance), rel=0.01)
