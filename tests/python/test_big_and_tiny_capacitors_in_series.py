"""A 10 V step through 1 kOhm into a big capacitor (1 F, 100 mF) in series with 1 pF, from
rest, against the closed forms. "chain": in-R1-a-C1-b-C2-c-R2-0, the node between the
capacitors touching capacitors only (one mode, 2 kOhm times the series capacitance, 2 ns).
"shunt": in-R1-a-C1-b-C2-0 with R2 from b to 0 (two modes: 0.5 ns, 1 pF against 500 ohm,
and 2 kOhm times the big capacitor). At steps of picoseconds the big capacitor's companion
(1e12 S and more) dwarfs the millisiemens around it; the 1 pF node once settled 0.84 V above
its 5 V for 1 F (0.46 V under backward Euler, 0.03 V for 100 mF), with success."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv

R = 1e3
C_SMALL = 1e-12
SUPPLY = 10.0
STOP = 20e-9  # ten times the chain's time constant, forty times the shunt's fast one
ATOL, RTOL = 1e-3, 1e-3


def components(kind, c_big):
    below, shunted = ("c", "c") if kind == "chain" else ("0", "b")
    return [
        f"{{type: voltage_source, name: V1, nodes: [in, 0], value: {SUPPLY!r}}}",
        f"{{type: resistor, name: R1, nodes: [in, a], value: {R!r}}}",
        f"{{type: capacitor, name: C1, nodes: [a, b], value: {c_big!r}, ic: 0}}",
        f"{{type: capacitor, name: C2, nodes: [b, {below}], value: {C_SMALL!r}, ic: 0}}",
        f"{{type: resistor, name: R2, nodes: [{shunted}, 0], value: {R!r}}}",
    ]


def chain_exact(c_big, t):
    """One loop: the series capacitance charges through 2 kOhm."""
    series = c_big * C_SMALL / (c_big + C_SMALL)
    tau = 2 * R * series
    current = SUPPLY / (2 * R) * np.exp(-t / tau)
    charge = SUPPLY * series * -np.expm1(-t / tau)
    return {"V(a)": SUPPLY - R * current, "V(b)": R * current + charge / C_SMALL, "V(c)": R * current}


def shunt_exact(c_big, t):
    """x = (v1, v2): c_big v1' = (SUPPLY - v1 - v2) / R, C_SMALL v2' = (SUPPLY - v1 - v2) / R - v2 / R;
    the modes lie 1e9 apart or more, so the slow one is taken as det / fast."""
    a11 = -1 / (R * c_big)
    a21, a22 = -1 / (R * C_SMALL), -2 / (R * C_SMALL)
    trace, det = a11 + a22, 1 / (R * R * c_big * C_SMALL)
    fast = 0.5 * (trace - math.sqrt(trace * trace - 4 * det))
    slow = det / fast
    u_slow = np.array([a11, slow - a11])
    u_fast = np.array([fast - a22, a21])
    s, f = np.linalg.solve(np.column_stack([u_slow, u_fast]), [-SUPPLY, 0.0])
    v1 = SUPPLY + s * u_slow[0] * np.exp(slow * t) + f * u_fast[0] * np.exp(fast * t)
    v2 = s * u_slow[1] * np.exp(slow * t) + f * u_fast[1] * np.exp(fast * t)
    return {"V(a)": v1 + v2, "V(b)": v2}


EXACT = {"chain": chain_exact, "shunt": shunt_exact}

# Fixed steps of 1 ps by backward Euler and the trapezoidal rule step a linear circuit by one
# linear solve each, as the variable steps' orders do; the fixed default (TR-BDF2) by Newton.
OPTIONS = {
    "default": ["dt: 1n"],
    "variable": ["dt: 1n", "step_mode: variable"],
    "fixed 0.1 ns": ["dt: 0.1n", "step_mode: fixed"],
    "fixed 1 ps, backward Euler": ["dt: 1p", "step_mode: fixed", "integrator: bdf1"],
    "fixed 1 ps, trapezoidal": ["dt: 1p", "step_mode: fixed", "integrator: trapezoidal"],
}


def run(kind, c_big, options):
    text = "schema: tarvex-v1\nversion: 1\ncomponents:\n"
    text += "".join(f"  - {c}\n" for c in components(kind, c_big))
    text += "simulation:\n" + "".join(f"  {line}\n" for line in [f"tstop: {STOP!r}"] + OPTIONS[options])
    parser = tv.YamlParser()
    circuit, simulation = parser.load_string(text)
    assert not parser.errors, parser.errors
    result = tv.Simulator(circuit, simulation).run_transient(circuit.initial_state())
    names = circuit.signal_names()
    states = np.asarray(result.states)
    return result, np.asarray(result.time), {name: states[:, k] for k, name in enumerate(names)}


# The error control holds a 1 F capacitor's voltage to the current tolerance of the charge it
# passes on, below the rounding of the node voltages it is the difference of: its variable
# runs crawl at the smallest step and may be refused their last piece. Their samples must
# still be right; the other runs must also complete.
CASES = [
    pytest.param(kind, c_big, options, id=f"{kind}, {label}, {options}")
    for kind in ("chain", "shunt")
    for c_big, label in ((1.0, "1 F"), (0.1, "100 mF"))
    for options in OPTIONS
]


def must_complete(c_big, options):
    return c_big < 1.0 or options.startswith("fixed")


@pytest.mark.parametrize("kind, c_big, options", CASES)
def test_node_voltages_follow_the_closed_form(kind, c_big, options):
    result, t, values = run(kind, c_big, options)
    if must_complete(c_big, options):
        assert result.success, result.message
    # The first sample is the start as given; a run refused its last piece stops just short.
    keep = t > 0
    assert t[-1] >= 0.999 * STOP, result.message
    exact = EXACT[kind](c_big, t[keep])
    for node in ("V(a)", "V(b)", "V(c)") if kind == "chain" else ("V(a)", "V(b)"):
        peak = np.abs(exact[node]).max()
        error = np.abs(values[node][keep] - exact[node])
        assert error.max() <= ATOL + RTOL * peak, (node, error.max(), t[keep][np.argmax(error)])


# The supply as a source whose edges the run steps onto, each a step of the same circuit:
# a pulse from 0 to 10 V at 2 us and back at 6 us, and a 125 kHz PWM, 10 V for the first
# half of each period. Its response is the closed form's from rest, shifted to each edge.
SOURCES = {
    "dc": ("value: 10", [(0.0, SUPPLY)]),
    "pulse": ("waveform: {type: pulse, v_initial: 0, v_pulse: 10, t_delay: 2u, t_rise: 0, t_fall: 0, t_width: 4u}",
              [(2e-6, SUPPLY), (6e-6, -SUPPLY)]),
    "pwm": ("waveform: {type: pwm, v_high: 10, v_low: 0, frequency: 125k, duty: 0.5}",
            [(k * 4e-6, SUPPLY if k % 2 == 0 else -SUPPLY) for k in range(3)]),
}
LONG_STOP = 10e-6


def superposed(kind, c_big, edges, t, after):
    """The closed form for a supply stepping by the given amounts at the given times; an edge
    counts for samples more than `after` past it (the instant of an edge has both values)."""
    out = {}
    for at, jump in edges:
        since = t - at
        response = EXACT[kind](c_big, np.maximum(since, 0.0))
        for node, value in response.items():
            out[node] = out.get(node, 0.0) + np.where(since > after, jump / SUPPLY * value, 0.0)
    return out


@pytest.mark.parametrize("simulation", [[], ["dt: 1n"]], ids=["tstop alone", "dt 1 ns"])
@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("c_big", [1.0, 0.1], ids=["1 F", "100 mF"])
@pytest.mark.parametrize("kind", ["chain", "shunt"])
def test_steps_from_a_source_edge_follow_the_closed_form(kind, c_big, source, simulation):
    # At default options over 10 us, from rest and from edges the steps reach after growing
    # over a circuit at rest: the run completes at its stop time and every node follows the
    # closed form. The shunted form once crawled at the smallest step and failed at 10 us,
    # its 1 pF node settled 0.84 V high.
    text, edges = SOURCES[source]
    lines = components(kind, c_big)
    lines[0] = f"{{type: voltage_source, name: V1, nodes: [in, 0], {text}}}"
    netlist = "schema: tarvex-v1\nversion: 1\ncomponents:\n" + "".join(f"  - {c}\n" for c in lines)
    netlist += "simulation:\n" + "".join(f"  {line}\n" for line in [f"tstop: {LONG_STOP!r}"] + simulation)
    parser = tv.YamlParser()
    circuit, options = parser.load_string(netlist)
    assert not parser.errors, parser.errors
    result = tv.Simulator(circuit, options).run_transient(circuit.initial_state())
    assert result.success, result.message
    t = np.asarray(result.time)
    assert t[-1] == LONG_STOP
    keep = t > 0
    states = np.asarray(result.states)[keep]
    names = circuit.signal_names()
    before = superposed(kind, c_big, edges, t[keep], 1e-18)
    after = superposed(kind, c_big, edges, t[keep], -1e-18)
    for node in before:
        value = states[:, names.index(node)]
        error = np.minimum(np.abs(value - before[node]), np.abs(value - after[node]))
        peak = np.abs(after[node]).max()
        assert error.max() <= ATOL + RTOL * peak, (node, error.max(), t[keep][np.argmax(error)])
