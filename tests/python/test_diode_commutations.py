"""Diodes that commute inside steps, at default options and at fixed steps, against exact
piecewise-linear solutions: a diode charging a capacitor from rest, an inrush through a
series inductor, a charge pump, single- and three-phase bridges behind line inductance, and
an LLC converter by transient and by shooting. Each circuit is written once, as a list of
parts, from which both the netlist the engine loads and the exact solution are built."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv
from switched_parts import DIODE_ON, netlist, reference, run


@pytest.fixture(scope="module")
def exact_solution():
    """The exact solution of parts over [0, stop], its diode states checked at least every
    chunk: solved once for every test and mode that reads it."""
    solved = {}

    def solution(parts, stop, chunk):
        key = (tuple(parts), stop, chunk)
        if key not in solved:
            network, edges = reference(parts)
            solved[key] = network.solve(0.0, stop, edges=edges(stop), chunk=chunk)
        return solved[key]

    return solution


MODES = [
    pytest.param([], id="default"),
    pytest.param(["step_mode: variable"], id="variable"),
    pytest.param(["step_mode: fixed", "dt: 1u"], id="fixed 1 us"),
    pytest.param(["step_mode: fixed", "dt: 100n"], id="fixed 100 ns"),
]


@pytest.mark.parametrize("mode", MODES)
def test_a_diode_charging_a_capacitor_never_passes_its_source(mode):
    # 5 V through a diode into 1 uF and 1 kOhm from rest: the capacitor charges within a few
    # nanoseconds to 5 V less the diode's drop and stays there; nothing can take it higher.
    parts = [("dc", "V1", "in", "0", 5.0), ("d", "D1", "in", "out"),
             ("c", "C1", "out", "0", 1e-6), ("r", "R1", "out", "0", 1e3)]
    circuit, t, states = run(parts, ["tstop: 1m"] + mode)
    v = states[:, circuit.signal_names().index("V(out)")]
    final = 5.0 * DIODE_ON / (DIODE_ON + 1e-3)
    tau = 1e-6 / (DIODE_ON + 1e-3)
    assert v.max() <= 5.0 * (1.0 + 1e-6)
    exact = final * (1.0 - np.exp(-t / tau))
    settled = t >= 10 * tau
    assert np.abs(v - exact)[settled].max() <= 1e-4 * final
    if any(m.startswith("dt:") for m in mode):
        # Fixed steps follow the charging within the restart's micro steps from the first
        # sample on.
        assert np.abs(v - exact).max() <= 1e-5 * final
    elif not mode:
        # Variable steps at the default options follow it within the run's tolerance (1 mV and
        # 1e-4 of the level): an error made while the diode conducts lasts its nanosecond.
        assert np.abs(v - exact).max() <= 1e-3 + 1e-4 * final


@pytest.mark.parametrize("mode", MODES)
def test_an_inrush_through_a_series_inductor_is_held_at_its_peak(exact_solution, mode):
    # 12 V through 0.1 Ohm, 10 uH and a diode into 1 mF and 1 kOhm, from rest: the current
    # rings up and falls to zero behind the inductor after half a resonance, where the diode
    # blocks and holds the capacitor near its peak, 14 V, which nothing takes it past.
    parts = [("dc", "V1", "in", "0", 12.0), ("r", "Rs", "in", "a", 0.1), ("l", "L1", "a", "b", 10e-6),
             ("d", "D1", "b", "out"), ("c", "C1", "out", "0", 1e-3), ("r", "Rl", "out", "0", 1e3)]
    circuit, t, states = run(parts, ["tstop: 2m"] + mode)
    names = circuit.signal_names()
    w = exact_solution(parts, 2e-3, chunk=1e-6).at(t)
    v, i = states[:, names.index("V(out)")], states[:, names.index("I(L1)")]
    assert v.max() <= w[:, 0].max() * (1.0 + 5e-3)
    assert np.abs(v - w[:, 0]).max() <= 5e-3 * w[:, 0].max()
    assert np.abs(i - w[:, 1]).max() <= 5e-3 * np.abs(w[:, 1]).max()


@pytest.mark.parametrize("mode", MODES)
def test_a_charge_pump_reaches_no_higher_than_its_drive(exact_solution, mode):
    # A 0/5 V square wave at 100 kHz pumps charge through 100 nF and two diodes into 1 uF and
    # 10 kOhm: the output climbs towards the 5 V the drive swings and never past it.
    parts = [("square", "Vp", "p", "0", 5.0, 1e5), ("c", "Cf", "p", "x", 100e-9), ("d", "D1", "0", "x"),
             ("d", "D2", "x", "out"), ("c", "Co", "out", "0", 1e-6), ("r", "Rl", "out", "0", 1e4)]
    circuit, t, states = run(parts, ["tstop: 1m"] + mode)
    v = states[:, circuit.signal_names().index("V(out)")]
    assert v.max() <= 5.0
    times = np.linspace(0.0, 1e-3, 2001)
    w = exact_solution(parts, 1e-3, chunk=5e-7).at(times)
    # The output at the end of each period, where its ripple is least.
    ends = np.arange(1, 101) * 1e-5
    assert np.abs(np.interp(ends, t, v) - np.interp(ends, times, w[:, 1])).max() <= 5e-3 * 5.0


@pytest.mark.parametrize("options", [[], ["step_mode: variable"], ["dt_max: 50u"], ["dt: 10u"]],
                         ids=["default", "variable", "dt_max 50 us", "dt 10 us"])
@pytest.mark.parametrize("diode", ["d", "ideal d"])
@pytest.mark.parametrize("frequency", [1e4, -1e4])
def test_a_lightly_loaded_peak_rectifier_catches_every_peak(exact_solution, frequency, diode, options):
    # 10 V at 10 kHz through 10 Ohm and a diode into 1 uF || 10 kOhm: the diode conducts for a
    # sliver of each period around the source's peak, and blocks the rest. No step may pass
    # over a peak: every one of them tops the capacitor up. A negative frequency runs the
    # same wave with its peaks elsewhere.
    parts = [("sine", "Vs", "s", "0", 10.0, frequency, 0.0), ("r", "R1", "s", "x", 10.0), (diode, "D1", "x", "y"),
             ("c", "C1", "y", "0", 1e-6), ("r", "RL", "y", "0", 1e4)]
    circuit, t, states = run(parts, ["tstop: 2m"] + options)
    v = states[:, circuit.signal_names().index("V(y)")]
    w = exact_solution(parts, 2e-3, chunk=1e-6).at(t)
    np.testing.assert_allclose(v, w[:, 0], rtol=0, atol=5e-3)
    assert v[-1] == pytest.approx(w[-1, 0], abs=1e-3)


def bridge(phases, diode="d", choke=False):
    # choke: 5 mH between the bridge and its capacitor, and the sources a phase from their
    # peaks, so that one stands at 0 V at the start and the other two at about 280 V.
    parts = []
    for k in range(phases):
        line = "abc"[k]
        phase = (0.0 if choke else math.pi / 2) - 2 * math.pi * k / 3
        parts += [("sine", f"V{line}", f"s{line}", "0", 325.0, 50.0, phase), ("l", f"L{line}", f"s{line}", line, 1e-3),
                  (diode, f"Dp{line}", line, "rail"), (diode, f"Dn{line}", "neg", line)]
    if phases == 1:
        # The bridge's other leg sits on the source's return.
        parts += [(diode, "Dp0", "0", "rail"), (diode, "Dn0", "neg", "0")]
    if choke:
        parts.append(("l", "Ld", "rail", "pos", 5e-3))
    parts = [(kind, name, *["pos" if node == "rail" and not choke else node for node in rest]) if kind in ("d", "ideal d")
             else (kind, name, *rest) for kind, name, *rest in parts]
    return parts + [("c", "C1", "pos", "neg", 470e-6), ("r", "Rload", "pos", "neg", 20.0)]


@pytest.mark.parametrize("phases", [1, 3])
def test_a_bridge_behind_line_inductance_completes_at_default_options(exact_solution, phases):
    # From rest with the sources at their peaks: each diode's current falls to zero behind
    # its line's inductor, and the run steps past each such zero as past any other event.
    parts = bridge(phases)
    circuit, t, states = run(parts, ["tstop: 100m"])
    names = circuit.signal_names()
    v = states[:, names.index("V(pos)")] - states[:, names.index("V(neg)")]
    reference_parts = parts
    if phases == 3:
        # With every diode off the rails float on the diodes' leakage alone, and the line
        # inductors' currents have nowhere else to go; 1 GOhm from a rail to ground gives
        # the exact solution's equations a path without changing what it computes.
        reference_parts = parts + [("r", "Rg", "neg", "0", 1e9)]
    times = np.linspace(0.0, 0.1, 20001)
    w = exact_solution(reference_parts, 0.1, chunk=2e-5).at(times)
    last = times >= 0.08
    want = np.trapezoid(w[last, 0], times[last]) / (times[last][-1] - times[last][0])
    mine = t >= 0.08
    got = np.trapezoid(v[mine], t[mine]) / (t[mine][-1] - t[mine][0])
    assert got == pytest.approx(want, rel=1e-3)
    # And the start-up overshoot the line inductance causes.
    assert v.max() == pytest.approx(w[:, 0].max(), rel=1e-3)


def test_a_bridge_whose_sources_start_away_from_zero_runs_from_the_state_given():
    # Ideal diodes and a 5 mH choke before the capacitor, from rest, with two of the three
    # sources at about 280 V: at the start only the rails' capacitor joins the bridge's
    # nodes, and every unknown but the capacitor's voltage and the inductors' currents
    # follows the sources at once. The run at default options matches a fixed 1 us run of
    # the same circuit: its average over the last 20 ms and its start-up peak.
    parts = bridge(3, "ideal d", choke=True)
    circuit, t, states = run(parts, ["tstop: 100m"])
    _, t_fine, fine = run(parts, ["tstop: 100m", "step_mode: fixed", "dt: 1u"])
    names = circuit.signal_names()

    def output(time, x):
        v = x[:, names.index("V(pos)")] - x[:, names.index("V(neg)")]
        last = time >= 0.08
        return np.trapezoid(v[last], time[last]) / (time[last][-1] - time[last][0]), v.max()

    average, peak = output(t, states)
    fine_average, fine_peak = output(t_fine, fine)
    assert average == pytest.approx(fine_average, rel=1e-3)
    assert peak == pytest.approx(fine_peak, rel=1e-3)
    assert 0.9 * 1.654 * 325.0 < average < 1.654 * 325.0


# Diode circuits from rest, each with the capacitor its output is read across: a half-wave
# rectifier switched on at the sine's peak (its capacitor charges through the diode at once),
# a voltage doubler, and boost, inverting buck-boost and light-load (discontinuous) boost and
# buck converters whose diodes commute every period: the discontinuous ones' diodes carry
# the output's whole charge, or part of it, in the step after each switching.
DIODE_CIRCUITS = {
    "half-wave from the peak": ([("sine", "V1", "in", "0", 100.0, 50.0, math.pi / 2), ("d", "D1", "in", "out"),
                                 ("c", "C1", "out", "0", 100e-6), ("r", "R1", "out", "0", 1e3)], "C1", 60e-3, 2e-5),
    "voltage doubler": ([("sine", "V1", "in", "0", 100.0, 1e3, 0.0), ("c", "C1", "in", "x", 1e-6), ("d", "D1", "0", "x"),
                         ("d", "D2", "x", "out"), ("c", "C2", "out", "0", 1e-6), ("r", "R1", "out", "0", 1e5)],
                        "C2", 10e-3, 2e-6),
    "boost": ([("dc", "V1", "in", "0", 12.0), ("l", "L1", "in", "sw", 100e-6), ("switch", "S1", "sw", "0", 5e4, 0.0, 0.0),
               ("d", "D1", "sw", "out"), ("c", "C1", "out", "0", 100e-6), ("r", "R1", "out", "0", 10.0)],
              "C1", 5e-3, 5e-7),
    "inverting buck-boost": ([("dc", "V1", "in", "0", 12.0), ("switch", "S1", "in", "sw", 5e4, 0.0, 0.0),
                              ("l", "L1", "sw", "0", 100e-6), ("d", "D1", "out", "sw"), ("c", "C1", "out", "0", 100e-6),
                              ("r", "R1", "out", "0", 10.0)], "C1", 5e-3, 5e-7),
    "discontinuous boost": ([("dc", "V1", "in", "0", 12.0), ("l", "L1", "in", "sw", 10e-6),
                             ("switch", "S1", "sw", "0", 5e4, 0.0, 0.0), ("d", "D1", "sw", "out"),
                             ("c", "C1", "out", "0", 100e-6), ("r", "R1", "out", "0", 100.0)], "C1", 5e-3, 5e-7),
    "discontinuous buck": ([("dc", "V1", "in", "0", 24.0), ("switch", "S1", "in", "sw", 5e4, 0.0, 0.0),
                            ("d", "D1", "0", "sw"), ("l", "L1", "sw", "out", 20e-6), ("c", "C1", "out", "0", 47e-6),
                            ("r", "R1", "out", "0", 200.0)], "C1", 5e-3, 5e-7),
    # On for 7.4 us of each 20 us, off the grids of the fixed steps: each period starts with
    # the capacitor discharging into the load until the inductor's rising current takes over.
    "discontinuous buck at 0.37": ([("dc", "V1", "in", "0", 12.0), ("switch", "S1", "in", "sw", 5e4, 2.6e-6, 0.0),
                                    ("d", "D1", "0", "sw"), ("l", "L1", "sw", "out", 20e-6),
                                    ("c", "C1", "out", "0", 100e-6), ("r", "R1", "out", "0", 200.0)], "C1", 5e-3, 5e-7),
}


# Fixed 100 ns would take these runs to hundreds of thousands of steps, and with the
# rectifier's charging time constant a single step long it tests that step's order alone.
@pytest.mark.parametrize("mode", MODES[:3] + [pytest.param(["step_mode: fixed", "dt: 2u"], id="fixed 2 us")])
@pytest.mark.parametrize("name", DIODE_CIRCUITS)
def test_diode_converters_from_rest_follow_their_exact_solutions(exact_solution, name, mode):
    parts, capacitor, stop, chunk = DIODE_CIRCUITS[name]
    circuit, t, states = run(parts, [f"tstop: {stop!r}"] + mode)
    # Every sample of the start-up and every tenth after it: the exact solution at each is
    # what the test's time goes on.
    keep = (t <= 0.2 * stop) | (np.arange(len(t)) % 10 == 0)
    t, states = t[keep], states[keep]
    w = exact_solution(parts, stop, chunk=chunk).at(t)
    column = [part[1] for part in parts if part[0] == "c"].index(capacitor)
    v = states[:, circuit.signal_names().index("V(out)")]
    exact = w[:, column]
    peak = np.abs(exact).max()
    # Every sample, the start-up peak and the last fifth's average, which the diodes' timing
    # sets, within half the run's tolerance (1 mV and 1e-3 of the level).
    assert np.abs(v - exact).max() <= 5e-4 * peak
    assert np.abs(v).max() == pytest.approx(peak, rel=5e-4)
    last = t >= 0.8 * stop
    assert np.trapezoid(v[last], t[last]) == pytest.approx(np.trapezoid(exact[last], t[last]), rel=5e-4)


LLC_PERIOD = 1e-5
LLC = [("dc", "Vin", "vin", "0", 400.0),
       ("switch", "S1", "vin", "sw", 1e5, 200e-9, 0.0), ("switch", "S2", "sw", "0", 1e5, 200e-9, math.pi),
       ("d", "DS1", "sw", "vin"), ("d", "DS2", "0", "sw"),
       ("c", "Cr", "sw", "n1", 126.65e-9), ("l", "Lr", "n1", "p", 20e-6), ("l", "Lm", "p", "0", 100e-6),
       ("transformer", "T1", "p", "0", "s1", "s2", 4.0),
       ("d", "D1", "s1", "out"), ("d", "D2", "s2", "out"), ("d", "D3", "0", "s1"), ("d", "D4", "0", "s2"),
       ("c", "Co", "out", "0", 100e-6), ("r", "Ro", "out", "0", 10.0)]


@pytest.fixture(scope="module")
def llc_periodic_state():
    """The exact periodic state of the LLC converter at the start of a period (Cr, Co, Lr,
    Lm, then the constant 1) and its output's average and tank's peak current over a period,
    by Newton's method on the exact period map."""
    network, edges = reference(LLC)
    periods = edges(LLC_PERIOD)

    def period_map(w0):
        return network.solve(0.0, LLC_PERIOD, edges=periods, chunk=LLC_PERIOD / 50, w0=w0).end

    w = np.array([170.0, 50.0, -4.6, -4.6, 1.0])
    for _ in range(10):
        end = period_map(w)
        if np.abs(end[:4] - w[:4]).max() < 1e-6:
            break
        jacobian = np.zeros((4, 4))
        for k in range(4):
            shifted = w.copy()
            shifted[k] += 1e-6 * max(abs(w[k]), 1.0)
            jacobian[:, k] = (period_map(shifted)[:4] - end[:4]) / (shifted[k] - w[k])
        w[:4] += np.linalg.solve(np.eye(4) - jacobian, end[:4] - w[:4])
    assert np.abs(end[:4] - w[:4]).max() < 1e-6
    times = np.linspace(0.0, LLC_PERIOD, 2001)
    states = network.run(times, edges=periods, chunk=LLC_PERIOD / 50, w0=w)
    return w, np.trapezoid(states[:, 1], times) / LLC_PERIOD, np.abs(states[:, 2]).max()


def llc_state(circuit, w):
    """The engine's state at a period's start from the exact one: S1 just closed."""
    names = circuit.signal_names()
    x0 = np.zeros(circuit.system_size())
    for name, value in (("V(vin)", 400.0), ("V(sw)", 400.0), ("V(n1)", 400.0 - w[0]), ("V(out)", w[1]),
                        ("I(Lr)", w[2]), ("I(Lm)", w[3])):
        x0[names.index(name)] = value
    return x0


def test_an_llc_converter_runs_from_its_periodic_state_at_default_options(llc_periodic_state):
    # Its steps end on edges a few nanoseconds apart, closer than a floor and a split: each
    # such step is as short as any can be and passes at the floor rather than failing the run.
    w, average, peak = llc_periodic_state
    parser = tv.YamlParser()
    circuit, options = parser.load_string(netlist(LLC, ["tstop: 200u"]))
    result = tv.Simulator(circuit, options).run_transient(llc_state(circuit, w))
    assert result.success, result.message
    names = circuit.signal_names()
    t, states = np.asarray(result.time), np.asarray(result.states)
    last = t >= t[-1] - LLC_PERIOD
    got = np.trapezoid(states[last, names.index("V(out)")], t[last]) / (t[last][-1] - t[last][0])
    assert got == pytest.approx(average, rel=5e-3)
    assert np.abs(states[last, names.index("I(Lr)")]).max() == pytest.approx(peak, rel=5e-3)


@pytest.mark.parametrize("output", [None, 45.0])
def test_shooting_on_an_llc_converter_completes_its_cycles_at_default_options(llc_periodic_state, output):
    # From the periodic state and from one with its output 10 % low: every cycle completes,
    # and the state the shooting reaches, converged or not within its default 20 cycles (the
    # output's own time constant is a hundred periods), lies within 0.5 % of the exact one.
    w, _, _ = llc_periodic_state
    parser = tv.YamlParser()
    circuit, options = parser.load_string(netlist(LLC, ["tstop: 200u"]))
    x0 = llc_state(circuit, w)
    out = circuit.signal_names().index("V(out)")
    if output is not None:
        x0[out] = output
    shooting = tv.PeriodicSteadyStateOptions()
    shooting.period = LLC_PERIOD
    result = tv.Simulator(circuit, options).run_periodic_shooting(x0, shooting)
    assert result.diagnostic != tv.SimulationDiagnosticCode.PeriodicCycleFailure, result.message
    assert result.success or result.diagnostic == tv.SimulationDiagnosticCode.PeriodicNoConvergence
    if output is None:
        assert result.steady_state[out] == pytest.approx(w[1], rel=5e-3)


SRC_PERIOD = 25e-6
# A half-bridge series-resonant converter at 40 kHz with 500 ns dead time: 20 uH and
# 126.65 nF resonate at 100 kHz, above twice the switching frequency, so the tank current
# is a half sine of 5 us after each switching and stays at zero, its rectifier blocking,
# until the next (discontinuous conduction).
SRC = [("dc", "Vin", "vin", "0", 400.0),
       ("switch", "S1", "vin", "sw", 4e4, 500e-9, 0.0), ("switch", "S2", "sw", "0", 4e4, 500e-9, math.pi),
       ("d", "DS1", "sw", "vin"), ("d", "DS2", "0", "sw"),
       ("c", "Cr", "sw", "n1", 126.65e-9), ("l", "Lr", "n1", "p", 20e-6),
       ("transformer", "T1", "p", "0", "s1", "s2", 4.0),
       ("d", "D1", "s1", "out"), ("d", "D2", "s2", "out"), ("d", "D3", "0", "s1"), ("d", "D4", "0", "s2"),
       ("c", "Co", "out", "0", 100e-6), ("r", "Ro", "out", "0", 10.0)]


def test_a_discontinuous_series_resonant_converter_follows_its_exact_solution_at_default_options(exact_solution):
    # Each half sine of the tank is a smooth resonance between two commutations: its steps
    # are sized by the error they make over it and the span that error lasts, not crawled at
    # the floor. The run from rest stays within the tolerance of the tank's peak and a small
    # part of the output's level of the exact solution (a fixed 100 ns run comes as close
    # only in the output), and takes no more than four times the fixed run's steps.
    stop = 20 * SRC_PERIOD
    circuit, t, states = run(SRC, [f"tstop: {stop!r}"])
    names = circuit.signal_names()
    w = exact_solution(SRC, stop, chunk=2.5e-7).at(t)
    v, i = states[:, names.index("V(out)")], states[:, names.index("I(Lr)")]
    exact_v, exact_i = w[:, 1], w[:, 2]
    assert np.abs(v - exact_v).max() <= 5e-4 * np.abs(exact_v).max()
    assert np.abs(i - exact_i).max() <= 1e-3 * np.abs(exact_i).max()
    assert len(t) - 1 < 4 * stop / 100e-9
