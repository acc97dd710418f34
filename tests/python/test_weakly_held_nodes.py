"""Nodes that only tiny conductances hold - an island that nothing but its tie to ground fixes,
a load of a gigaohm - neither set the step nor slow Newton: each run takes about the steps of
the same circuit without them, and its states follow the exact piecewise-linear solution."""

import numpy as np
import pytest

import tarvex.v2 as tv

G_ON, G_OFF = 1e3, 1e-9
PERIOD = 1e-5


def load(text):
    parser = tv.YamlParser()
    circuit, options = parser.load_string("schema: tarvex-v1\nversion: 1\n" + text)
    assert parser.errors == []
    return circuit, options


def run(text):
    circuit, options = load(text)
    result = tv.Simulator(circuit, options).run_transient()
    assert result.success, result.message
    states = np.array([np.asarray(x) for x in result.states])
    names = circuit.signal_names()
    return result, np.asarray(result.time), lambda name: states[:, names.index(name)]


def switch_on_between(duty):
    """The generator's switch is on while its triangle carrier (0 at each period's start, 1 at
    its middle) lies below the duty: off at D T/2, on again at T - D T/2."""
    return duty * PERIOD / 2, PERIOD - duty * PERIOD / 2


SWITCHED_RL = """simulation: {tstart: 0, tstop: 200u}
components:
  - {type: voltage_source, name: Vin, nodes: [in, 0], value: 12}
  - {type: switch, name: S1, nodes: [in, sw], g_on: 1k, g_off: 1n}
  - {type: pwm_generator, name: PG, nodes: [g, 0], frequency: 100k, duty: 0.5, target: S1}
  - {type: diode, name: D1, nodes: [0, sw], g_on: 1k, g_off: 1n}
  - {type: resistor, name: R1, nodes: [sw, m], value: 1}
  - {type: inductor, name: L1, nodes: [m, 0], value: 100u}
"""


def switched_rl_current(times, duty=0.5, vin=12.0, r=1.0, inductance=100e-6):
    """The inductor current from rest, exactly: while the switch is on the diode blocks, while it
    is off the diode carries the current (it never falls to zero here); either way the current
    obeys di/dt = a - b i, with the switch and diode conductances in series with R."""
    off_at, on_at = switch_on_between(duty)

    def coefficients(on):
        g_switch, g_diode = (G_ON, G_OFF) if on else (G_OFF, G_ON)
        g = g_switch + g_diode
        return g_switch * vin / (g * inductance), (1.0 / g + r) / inductance

    def advance(i, on, span):
        a, b = coefficients(on)
        return a / b + (i - a / b) * np.exp(-b * span)

    periods = int(np.ceil(times[-1] / PERIOD)) + 1
    edges = iter(sorted(k * PERIOD + e for k in range(periods) for e in (off_at, on_at)))
    edge = next(edges)
    current = []
    i, begin, on = 0.0, 0.0, True
    for t in times:  # in order
        while edge < t:
            i, begin, on = advance(i, on, edge - begin), edge, not on
            edge = next(edges)
        current.append(advance(i, on, t - begin))
    return np.array(current)


@pytest.mark.parametrize("island", [
    "  - {type: diode, name: Dx, nodes: [a, k]}\n",
    "  - {type: diode, name: Dx, nodes: [a, k], g_off: 0}\n",
    "  - {type: diode, name: Dx, nodes: [a, k]}\n  - {type: resistor, name: Rx, nodes: [k, j], value: 1meg}\n",
], ids=["diode", "diode without off conductance", "diode and resistor"])
def test_a_floating_island_does_not_set_the_step(island):
    plain, plain_time, plain_state = run(SWITCHED_RL)
    result, time, state = run(SWITCHED_RL + island)
    # Only the tie to ground defines the island's nodes: they stay at 0 V, and the rest of the
    # circuit runs as without them.
    for node in ("a", "k"):
        assert np.all(state(f"V({node})") == 0.0)
    assert result.total_steps <= 2 * plain.total_steps
    assert result.newton_iterations_total <= 2 * plain.newton_iterations_total
    for t, current in ((plain_time, plain_state("I(L1)")), (time, state("I(L1)"))):
        exact = switched_rl_current(t)
        np.testing.assert_allclose(current, exact, rtol=0, atol=1e-3 * np.abs(exact).max())


LIGHT_LOAD = """simulation: {{tstart: 0, tstop: 2m}}
components:
  - {{type: voltage_source, name: Vin, nodes: [in, 0], value: 10}}
  - {{type: switch, name: S1, nodes: [in, out], g_on: 1k, g_off: 1n}}
  - {{type: pwm_generator, name: PG, nodes: [g, 0], frequency: 100k, duty: 0.3, target: S1}}
  - {{type: diode, name: D1, nodes: [{diode}], g_on: 1k, g_off: 1n}}
  - {{type: resistor, name: Rload, nodes: [out, 0], value: {load}}}
"""


@pytest.mark.parametrize("diode", ["out, in", "0, out"], ids=["antiparallel", "freewheeling"])
def test_a_light_load_takes_the_steps_of_a_heavier_one(diode):
    figures = {}
    for load in (1e6, 1e9):
        result, time, state = run(LIGHT_LOAD.format(diode=diode, load=load))
        # The diode blocks in both states of the switch, so V(out) divides Vin between the
        # switch and diode conductances and the load: one level while the switch is on, one
        # while it is off. A sample on an edge may hold either side of it.
        g_load = 1.0 / load
        g_diode_to_in = G_OFF if diode == "out, in" else 0.0
        levels = {on: 10.0 * ((G_ON if on else G_OFF) + g_diode_to_in) /
                  ((G_ON if on else G_OFF) + G_OFF + g_load) for on in (True, False)}
        off_at, on_at = switch_on_between(0.3)
        phase = np.mod(time, PERIOD)
        near_edge = np.min(np.abs(phase[:, None] - np.array([0.0, off_at, on_at, PERIOD])[None, :]), axis=1) < 1e-12
        on = (phase < off_at) | (phase >= on_at)
        v = state("V(out)")
        expected = np.where(on, levels[True], levels[False])
        either = np.isclose(v, levels[True], rtol=1e-9) | np.isclose(v, levels[False], rtol=1e-9)
        assert np.all(np.isclose(v, expected, rtol=1e-9) | (near_edge & either))
        figures[load] = result
    light, heavy = figures[1e9], figures[1e6]
    assert light.total_steps <= 3 * heavy.total_steps
    assert light.newton_iterations_total <= 3 * heavy.newton_iterations_total
    assert light.newton_iterations_total <= 3 * light.total_steps
