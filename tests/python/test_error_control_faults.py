"""Variable steps held to their tolerance where the error control once let a run go wrong:
a capacitor rung past its supply, a run ending short of its stop time, converters and a
resonant amplifier at default options. Each run is measured against the exact solution of
its switched circuit (a closed form, or the exact piecewise-linear solution)."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv
from switched_parts import SWITCH_OFF, SWITCH_ON, netlist, reference

VOLTS, AMPS, RTOL = 1e-3, 1e-6, 1e-3  # the default tolerances of a voltage and of a current
PI = math.pi


def load(parts, simulation):
    parser = tv.YamlParser()
    circuit, options = parser.load_string(netlist(parts, simulation))
    assert not parser.errors, parser.errors
    return circuit, options


def transient(circuit, options):
    result = tv.Simulator(circuit, options).run_transient(circuit.initial_state())
    assert result.success, result.message
    return result, np.asarray(result.time), np.asarray(result.states)


def floor_accepts(result):
    """Steps accepted at the smallest step although the error control asked for less."""
    return sum(1 for entry in result.fallback_trace if str(entry.action) == "lte_min_floor_accept")


def states_of(parts, names, x):
    """The engine's capacitor voltages and inductor currents, in the order of the exact
    solution's columns (capacitors, then inductors, each in the order of the parts)."""
    def node(n):
        return np.zeros(len(x)) if n in ("0", "gnd") else x[:, names.index(f"V({n})")]

    caps = [(p[1], node(p[2]) - node(p[3]), VOLTS) for p in parts if p[0] == "c"]
    inductors = [(p[1], x[:, names.index(f"I({p[1]})")], AMPS) for p in parts if p[0] == "l"]
    return caps + inductors


# A switch closing onto a capacitor: 5 V, a 1 kHz PWM source closing the switch for the first
# half of each period, onto C || R. The charge moves in C / (g_on + 1/R): 1 ns, 0.1 ns, and
# 100 ps for the default 1e6 S onto 100 uF || 1 Ohm.
SUPPLY, PERIOD = 5.0, 1e-3
SWITCHED_RC = {
    "1e3 S onto 1 uF || 1 kOhm": (1e3, 1e-6, 1e3),
    "1e4 S onto 1 uF || 1 kOhm": (1e4, 1e-6, 1e3),
    "default switch onto 100 uF || 1 Ohm": (None, 100e-6, 1.0),
}


def switched_rc(g_on, capacitance, load_ohms):
    c = tv.Circuit()
    vin, gate, out = c.add_node("in"), c.add_node("gate"), c.add_node("out")
    c.add_voltage_source("V1", vin, -1, SUPPLY)
    c.add_pwm_voltage_source("Vg", gate, -1, 1.0, 0.0, 1 / PERIOD, 0.5)
    if g_on is None:
        c.add_switch("S1", vin, out)
    else:
        c.add_switch("S1", vin, out, False, g_on, SWITCH_OFF)
    c.add_capacitor("C1", out, -1, capacitance)
    c.add_resistor("R1", out, -1, load_ohms)
    c.bind_switch_driver("Vg", "S1")
    return c


def switched_rc_exact(g_on, capacitance, load_ohms, t):
    """In each half period the capacitor relaxes towards the divider's level
    5 V g / (g + 1/R) with the time constant C / (g + 1/R), g the switch's conductance."""
    out = np.empty_like(t)
    v, half = 0.0, 0.5 * PERIOD
    for k in range(int(t.max() / half) + 1):
        g = g_on if k % 2 == 0 else SWITCH_OFF
        total = g + 1.0 / load_ohms
        level, tau = SUPPLY * g / total, capacitance / total
        inside = (t >= k * half) & (t < (k + 1) * half)
        out[inside] = level + (v - level) * np.exp(-(t[inside] - k * half) / tau)
        v = level + (v - level) * math.exp(-half / tau)
    return out


def python_variable(integrator=None):
    def options(stop):
        o = tv.SimulationOptions()
        o.tstop, o.step_mode = stop, tv.StepMode.Variable
        if integrator is not None:
            o.integrator = integrator
        return o
    return options


SWITCHED_RC_FORMS = {
    "SimulationOptions, variable": python_variable(),
    "SimulationOptions, variable, TRBDF2": python_variable(tv.Integrator.TRBDF2),
    "netlist, step_mode variable": None,
}


@pytest.mark.parametrize("form", SWITCHED_RC_FORMS)
@pytest.mark.parametrize("circuit", SWITCHED_RC)
def test_a_switch_closing_onto_a_capacitor_charges_it_no_higher_than_its_supply(circuit, form):
    # Steps held at the floor across a transfer five to fifty times shorter rang the
    # capacitor up to 5.8, 6.8 and 9.5 V, with success. The capacitor never rises past the
    # 5 V that charges it by more than the tolerance, and from 100 ns after each closing,
    # when the transfer is long over, it follows the exact switched RC.
    g_on, capacitance, load_ohms = SWITCHED_RC[circuit]
    stop = 3e-3
    if SWITCHED_RC_FORMS[form] is None:
        parts = [("dc", "V1", "in", "0", SUPPLY), ("pwm", "S1", "in", "out", 1 / PERIOD, 0.5, 0.0, 0.0, g_on),
                 ("c", "C1", "out", "0", capacitance), ("r", "R1", "out", "0", load_ohms)]
        c, options = load(parts, [f"tstop: {stop!r}", "step_mode: variable"])
    else:
        c, options = switched_rc(g_on, capacitance, load_ohms), SWITCHED_RC_FORMS[form](stop)
    _, t, x = transient(c, options)
    out = x[:, c.signal_names().index("V(out)")]
    assert t[-1] == stop
    assert out.max() <= SUPPLY + VOLTS
    settled = (t > 0) & (np.mod(t, PERIOD) >= 100e-9)
    exact = switched_rc_exact(g_on or SWITCH_ON, capacitance, load_ohms, t[settled])
    assert np.abs(out[settled] - exact).max() <= VOLTS + RTOL * SUPPLY


# 1 MHz class-E amplifier (Sokal's design for 12 V, 5 Ohm, loaded Q 10): a 100 uH choke, the
# switch shunted by C1 = 1/(5.4466 w R), then L2 = Q R / w, C2 = 1/(w R (Q - 1.1525)) and the
# load.
W1 = 2 * PI * 1e6
CLASS_E = [("dc", "Vdd", "vdd", "0", 12.0),
           ("l", "Lch", "vdd", "d", 100e-6),
           ("switch", "S1", "d", "0", 1e6, 0.0, 0.0),
           ("c", "C1", "d", "0", 1.0 / (5.4466 * W1 * 5.0)),
           ("l", "L2", "d", "x", 10 * 5.0 / W1),
           ("c", "C2", "x", "o", 1.0 / (W1 * 5.0 * (10 - 1.1525))),
           ("r", "RL", "o", "0", 5.0)]

# 200 kHz ZCS quasi-resonant buck, half wave: Lr 1 uH and Cr 47 nF ring the switch's current
# back to zero 0.85 us after it closes, and it opens at 1 us. Its output filter starts at its
# steady state (2.587 A, 7.76 V).
ZCS_BUCK = [("dc", "Vin", "in", "0", 24.0),
            ("pwm", "S1", "in", "s", 200e3, 0.2, 0.0, 0.0, None),
            ("d", "Ds", "s", "r"),
            ("l", "Lr", "r", "a", 1e-6),
            ("d", "Df", "0", "a"),
            ("c", "Cr", "a", "0", 47e-9),
            ("l", "Lf", "a", "out", 100e-6, 2.587),
            ("c", "Cf", "out", "0", 22e-6, 7.760),
            ("r", "RL", "out", "0", 3.0)]


# Stop times a few ns apart from 10 us on, the first of them on a switching edge of each.
@pytest.mark.parametrize("circuit, stop", [
    pytest.param(parts, 10e-6 + k * spacing, id=f"{name}, 10 us + {k} x {spacing * 1e9:g} ns")
    for name, parts, spacing in (("class-E", CLASS_E, 1.7e-9), ("ZCS buck", ZCS_BUCK, 2.3e-9))
    for k in range(10)
])
def test_a_run_at_default_options_ends_at_its_stop_time(circuit, stop):
    # Short runs of the class-E once failed at their end, the last step rejected with no
    # retry left.
    c, options = load(circuit, [f"tstop: {stop!r}"])
    _, t, _ = transient(c, options)
    assert t[-1] == stop


def fundamental(t, i, start, period):
    """Amplitude of the fundamental of i over [start, start + period], by the trapezoid over
    the samples (a sample repeated at an edge adds no width)."""
    keep = (t >= start - 1e-15) & (t <= start + period + 1e-15)
    t, i = t[keep], i[keep]
    w = 2 * PI / period
    return 2 / period * math.hypot(np.trapezoid(i * np.cos(w * t), t), np.trapezoid(i * np.sin(w * t), t))


def test_default_options_hold_a_resonant_amplifier_to_its_tolerance():
    # The class-E over 50 periods from rest, no dt given: the output current's fundamental
    # over the last period as the exact solution has it (within 1e-3), and few steps
    # accepted at the floor against the error control (some must be: at each turn-on the
    # 1e6 S switch discharges C1 in femtoseconds): at most one in fifty.
    stop, period = 50e-6, 1e-6
    c, options = load(CLASS_E, [f"tstop: {stop!r}"])
    options.fallback_policy.trace_retries = True
    result, t, x = transient(c, options)
    network, edges = reference(CLASS_E)
    grid = np.linspace(stop - period, stop, 20001)
    exact = network.solve(0.0, stop, edges(stop)).at(grid)[:, 3]  # columns: C1, C2, Lch, L2
    output = x[:, c.signal_names().index("I(L2)")]
    assert fundamental(t, output, stop - period, period) == pytest.approx(
        fundamental(grid, exact, stop - period, period), rel=1e-3)
    assert floor_accepts(result) <= result.total_steps / 50


def sc_switch(name, a, b, phase):
    # 10 mOhm switches at 200 kHz with 50 ns dead time
    return ("pwm", name, a, b, 200e3, 0.5, 50e-9, phase, 100.0)


# Converters with the steps their users give them; each starts at or near its periodic steady
# state, or from rest, as its comment says. Window, dt, and how often the exact solution
# checks its diodes.
CONVERTERS = {
    # 2:1 switched capacitor: 12 V, Cfly 10 uF in series with Cout 22 uF, then across it;
    # 6 Ohm. From its periodic steady state.
    "2:1 switched capacitor": ([
        ("dc", "Vin", "in", "0", 12.0),
        sc_switch("S1", "in", "a", 0.0), sc_switch("S3", "b", "out", 0.0),
        sc_switch("S2", "a", "out", PI), sc_switch("S4", "b", "0", PI),
        ("c", "Cf", "a", "b", 10e-6, 5.877),
        ("c", "Co", "out", "0", 22e-6, 5.8687),
        ("r", "RL", "out", "0", 6.0)], 250e-6, 25e-9, None),
    # 3:1 series-parallel switched capacitor: 15 V, two 10 uF in series with 22 uF, then the
    # three in parallel; 5 Ohm. From its periodic steady state.
    "3:1 series-parallel": ([
        ("dc", "Vin", "in", "0", 15.0),
        sc_switch("S1", "in", "a1", 0.0), sc_switch("S2", "b1", "a2", 0.0), sc_switch("S3", "b2", "out", 0.0),
        sc_switch("S4", "a1", "out", PI), sc_switch("S5", "b1", "0", PI),
        sc_switch("S6", "a2", "out", PI), sc_switch("S7", "b2", "0", PI),
        ("c", "C1", "a1", "b1", 10e-6, 4.9029),
        ("c", "C2", "a2", "b2", 10e-6, 4.9029),
        ("c", "Co", "out", "0", 22e-6, 4.896),
        ("r", "RL", "out", "0", 5.0)], 250e-6, 25e-9, None),
    # Six-step three-phase inverter: 400 V, 10 kHz legs 120 degrees apart with 500 ns dead
    # time and anti-parallel diodes, into a star of 1 mH + 10 Ohm; from rest. The exact
    # solution ties the star to ground through 1 GOhm, which its nodal equations need.
    "three-phase inverter": ([("dc", "Vdc", "p", "0", 400.0)] + [
        part for x, phase in (("a", 0.0), ("b", 2 * PI / 3), ("c", 4 * PI / 3))
        for part in (("switch", f"S{x}h", "p", x, 10e3, 500e-9, phase),
                     ("switch", f"S{x}l", x, "0", 10e3, 500e-9, phase + PI),
                     ("d", f"D{x}h", x, "p"), ("d", f"D{x}l", "0", x),
                     ("l", f"L{x}", x, f"m{x}", 1e-3), ("r", f"R{x}", f"m{x}", "s", 10.0))]
        + [("ref r", "Rstar", "s", "0", 1e9)], 1e-3, 0.5e-6, 1e-6),
    # Buck behind a pi filter: 48 V through 0.1 Ohm, 10 uF, 10 uH, 10 uF, then 200 kHz at
    # duty 0.25 with a freewheeling diode into 47 uH, 47 uF and 5 Ohm; near steady state.
    "buck behind a pi filter": ([
        ("dc", "Vin", "vs", "0", 48.0),
        ("r", "Rs", "vs", "f1", 0.1),
        ("c", "C1", "f1", "0", 10e-6, 47.94),
        ("l", "Lf", "f1", "f2", 10e-6, 0.6),
        ("c", "C2", "f2", "0", 10e-6, 47.94),
        ("pwm", "S1", "f2", "sw", 200e3, 0.25, 0.0, 0.0, None),
        ("d", "D1", "0", "sw"),
        ("l", "L1", "sw", "out", 47e-6, 2.4),
        ("c", "Co", "out", "0", 47e-6, 12.0),
        ("r", "RL", "out", "0", 5.0)], 250e-6, 25e-9, 2.5e-7),
    # Series-resonant converter in discontinuous conduction: a 100 V half bridge at 100 kHz
    # (100 ns dead time, anti-parallel diodes), Lr 10 uH and Cr 47 nF (232 kHz), a diode
    # bridge onto 10 uF and 20 Ohm floating on its rails; from rest.
    "series resonant": ([
        ("dc", "Vdc", "p", "0", 100.0),
        ("switch", "Sh", "p", "m", 100e3, 100e-9, 0.0),
        ("switch", "Sl", "m", "0", 100e3, 100e-9, PI),
        ("d", "Dh", "m", "p"), ("d", "Dl", "0", "m"),
        ("l", "Lr", "m", "x", 10e-6),
        ("c", "Cr", "x", "y", 47e-9),
        ("d", "D1", "y", "op"), ("d", "D2", "on", "y"), ("d", "D3", "0", "op"), ("d", "D4", "on", "0"),
        ("c", "Co", "op", "on", 10e-6),
        ("r", "RL", "op", "on", 20.0)], 300e-6, 50e-9, 1e-7),
}


@pytest.mark.parametrize("converter", CONVERTERS)
def test_a_converter_at_default_options_follows_its_exact_solution(converter):
    # Every capacitor voltage and inductor current within the tolerance (1 mV or 1 uA, plus
    # 1e-3 of the state's peak) of the exact solution at every sample after the start, and
    # at most three steps accepted at the floor per switching edge.
    parts, stop, dt, chunk = CONVERTERS[converter]
    c, options = load(parts, [f"tstop: {stop!r}", f"dt: {dt!r}"])
    options.fallback_policy.trace_retries = True
    result, t, x = transient(c, options)
    assert t[-1] == stop
    network, edges = reference(parts)
    later = t > 0
    exact = network.solve(0.0, stop, edges(stop), chunk).at(t[later])
    for column, (name, value, atol) in enumerate(states_of(parts, c.signal_names(), x[later])):
        peak = np.abs(exact[:, column]).max()
        error = np.abs(value - exact[:, column])
        assert error.max() <= atol + RTOL * peak, (name, error.max(), t[later][np.argmax(error)])
    assert floor_accepts(result) <= 3 * len(edges(stop))
