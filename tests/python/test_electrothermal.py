"""Electrothermal coupling: 10 A driven into a 1 Ohm diode or resistor whose resistance rises
with its temperature through a single RC network, against the closed-form solution of the
network's equation."""

import numpy as np
import pytest

import tarvex.v2 as tv

AMPS, OHMS, RTH, CTH, ALPHA, AMBIENT, TSTOP = 10.0, 1.0, 0.5, 0.02, 0.004, 25.0, 0.2
# With P(T) = I^2 R0 (1 + alpha (T - Ta)), Cth dT/dt = P(T) - (T - Ta) / Rth is linear in T:
# the rise settles at Rth P0 / (1 - alpha Rth P0) = 62.5 K with the time constant
# Rth Cth / (1 - alpha Rth P0).
P0 = AMPS**2 * OHMS
GAIN = ALPHA * RTH * P0
FINAL_RISE = RTH * P0 / (1.0 - GAIN)
TAU = RTH * CTH / (1.0 - GAIN)
FIXED_POINT = AMBIENT + FINAL_RISE

DEVICES = {
    "diode": "{type: diode, name: D1, nodes: [a, 0], ron: 1}",
    "resistor": "{type: resistor, name: D1, nodes: [a, 0], value: 1}",
}
MODES = {"default": "", "fixed 0.1 ms": ", dt: 100u, step_mode: fixed"}


def temperature(t):
    return AMBIENT + FINAL_RISE * (1.0 - np.exp(-t / TAU))


def dissipated_energy(t):
    rise_integral = FINAL_RISE * (t - TAU * (1.0 - np.exp(-t / TAU)))
    return P0 * (t + ALPHA * rise_integral)


def run(device, mode):
    component = DEVICES[device][:-1] + ", thermal: {network: single_rc, rth: 0.5, cth: 0.02, alpha: 0.004}}"
    text = f"""schema: tarvex-v1
version: 1
simulation: {{tstop: 200m{MODES[mode]}, thermal: {{policy: loss_with_temperature_scaling, ambient: 25}}}}
components:
  - {{type: current_source, name: I1, nodes: [0, a], value: 10}}
  - {component}
"""
    parser = tv.YamlParser()
    circuit, options = parser.load_string(text)
    assert parser.errors == [] and parser.warnings == []
    return tv.Simulator(circuit, options).run_transient()


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("device", DEVICES)
def test_conductance_follows_the_temperature_smoothly(device, mode):
    result = run(device, mode)
    assert result.success and result.message == "Transient completed"
    assert result.time[-1] == pytest.approx(TSTOP)
    # The thermal time constant sets the steps, not the temperature's effect on them: 200 ms
    # takes 200 steps at the largest step, 2000 at the fixed one.
    assert result.total_steps <= 2000
    (row,) = result.thermal_summary.device_temperatures
    assert row.final_temperature == pytest.approx(FIXED_POINT, abs=0.1)

    t = np.array(result.time)
    channel = np.array(result.virtual_channels["T(D1)"])
    assert np.max(np.abs(channel - temperature(t))) < 0.02
    # The electrical state follows the temperature from the first step on:
    # V = I R0 (1 + alpha (T - Ta)).
    v = np.array(result.states)[:, 0]
    expected_v = AMPS * OHMS * (1.0 + ALPHA * (temperature(t) - AMBIENT))
    assert np.max(np.abs(v - expected_v)) < 1e-3
    (losses,) = result.loss_summary.device_losses
    assert losses.total_energy == pytest.approx(dissipated_energy(TSTOP), rel=1e-4)


# 100 W held in a 1 Ohm resistor (10 V across it, no temperature scaling) for 200 ms heats
# each network from the ambient. Its average temperature over the run is the time average of
# the step response: for a stage of R and C, R P (1 - tau/T (1 - exp(-T/tau))).
NETWORKS = {
    "single RC": "{network: single_rc, rth: 0.9, cth: 0.02}",
    "foster": "{network: foster, rth_stages: [0.3, 0.6], cth_stages: [1m, 0.05]}",
    "cauer": "{network: cauer, rth_stages: [0.3, 0.6], cth_stages: [1m, 0.05]}",
}
POWER = 100.0


def ladder_average_rise(rth, cth, power, span):
    """Time average over span of the junction rise of a Cauer ladder from rest: with
    C dT/dt = A T + b P, T(t) = A^-1 (e^{At} - I) b P, whose integral over the span is
    A^-1 (A^-1 (e^{AT} - I) - T I) b P, from the eigenvectors of A."""
    m = len(rth)
    a = np.zeros((m, m))
    for k in range(m):
        g = 1.0 / rth[k]
        a[k, k] -= g
        if k + 1 < m:
            a[k, k + 1] += g
            a[k + 1, k] += g
            a[k + 1, k + 1] -= g
    a /= np.array(cth)[:, None]
    b = np.zeros(m)
    b[0] = power / cth[0]
    values, vectors = np.linalg.eig(a)
    inverse = np.linalg.inv(vectors)
    # Per eigenvalue l: the integral of (e^{lt} - 1) / l over the span.
    weights = ((np.exp(values * span) - 1.0) / values - span) / values
    integral = (vectors @ np.diag(weights) @ inverse @ b).real
    return integral[0] / span


def average_rise(network, span):
    def stage(r, c):
        tau = r * c
        return r * POWER * (1.0 - tau / span * (1.0 - np.exp(-span / tau)))
    if network == "single RC":
        return stage(0.9, 0.02)
    if network == "foster":
        return stage(0.3, 1e-3) + stage(0.6, 0.05)
    return ladder_average_rise([0.3, 0.6], [1e-3, 0.05], POWER, span)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("network", NETWORKS)
def test_average_temperature_is_a_time_average(network, mode):
    text = f"""schema: tarvex-v1
version: 1
simulation: {{tstop: 200m{MODES[mode]}, thermal: {{policy: loss_only, ambient: 25}}}}
components:
  - {{type: voltage_source, name: V1, nodes: [a, 0], value: 10}}
  - {{type: resistor, name: R1, nodes: [a, 0], value: 1, thermal: {NETWORKS[network]}}}
"""
    parser = tv.YamlParser()
    circuit, options = parser.load_string(text)
    assert parser.errors == [] and parser.warnings == []
    result = tv.Simulator(circuit, options).run_transient()
    # The run's own consistency check holds the channel to the same average.
    assert result.success and result.message == "Transient completed", result.message
    expected = AMBIENT + average_rise(network, TSTOP)
    (row,) = result.thermal_summary.device_temperatures
    assert row.average_temperature == pytest.approx(expected, abs=0.5)
    component = next(c for c in result.component_electrothermal if c.component_name == "R1")
    assert component.average_temperature == row.average_temperature
    (losses,) = result.loss_summary.device_losses
    assert losses.average_power == pytest.approx(POWER, rel=1e-9)
