"""The error a variable step may take: set by each state's own dynamics and the tolerances,
never loosened or damped by unrelated parts of the circuit, and never a crawl where nothing
hard happens. Each case is measured against an exact or independent reference: a closed
form, an exact piecewise-linear solution, or a tight integration of the device equations by
another method."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv
from switched_parts import netlist, reference, run


def load(components, simulation):
    text = "schema: tarvex-v1\nversion: 1\ncomponents:\n" + "".join(f"  - {c}\n" for c in components)
    text += "simulation:\n" + "".join(f"  {line}\n" for line in simulation)
    parser = tv.YamlParser()
    circuit, options = parser.load_string(text)
    assert not parser.errors, parser.errors
    result = tv.Simulator(circuit, options).run_transient(circuit.initial_state())
    assert result.success, result.message
    names = circuit.signal_names()
    states = np.asarray(result.states)
    return np.asarray(result.time), {name: states[:, k] for k, name in enumerate(names)}


# A low-side level-1 NMOS chopping 24 V onto 2 ohm + 100 uH, a diode freewheeling across them;
# the gate ramps over 2 us, so that nothing in the circuit jumps.
CHOPPER = [
    "{type: voltage_source, name: Vin, nodes: [in, 0], value: 24}",
    "{type: voltage_source, name: Vg, nodes: [g, 0], waveform: {type: pulse, v_initial: 0, v_pulse: 10,"
    " t_delay: 0, t_rise: 2u, t_fall: 2u, t_width: 8u, period: 20u}}",
    "{type: resistor, name: R1, nodes: [in, m], value: 2}",
    "{type: inductor, name: L1, nodes: [m, d], value: 100u}",
    "{type: diode, name: D1, nodes: [d, in]}",
    "{type: mosfet, name: M1, nodes: [g, d, 0], kp: 10, vth: 2, lambda: 0.01}",
]
# I(L1) at 20, 100 and 200 us: the same device equations (square law with channel-length
# modulation and the off conductance below threshold, the piecewise-linear diode) integrated
# by Radau at a relative tolerance of 1e-11 between the gate's corners, the drain node solved
# to machine precision at every evaluation.
CHOPPER_CURRENTS = {20e-6: 2.007056203598695, 100e-6: 5.152908207225417, 200e-6: 5.810180992524204}


@pytest.mark.parametrize("options", [[], ["step_mode: variable"], ["dt_max: 100n"]])
def test_a_smooth_nonlinear_chopper_stays_within_its_tolerance_over_the_run(options):
    # Once drifted 1 % at default options: its steps were judged by what one step adds, not by
    # what the errors of the whole run add up to in the inductor that keeps them.
    t, x = load(CHOPPER, ["tstop: 200u"] + options)
    for when, exact in CHOPPER_CURRENTS.items():
        k = np.searchsorted(t, when * (1 + 1e-12), side="right") - 1
        assert t[k] == pytest.approx(when, rel=1e-9)
        assert x["I(L1)"][k] == pytest.approx(exact, rel=5e-4)


TANK_L = 1e-3
TANK_C = 1.0 / ((2 * math.pi * 1e3) ** 2 * TANK_L)
# Neighbours on nodes of their own: nothing of theirs reaches the tank.
NEIGHBOURS = {
    "alone": [],
    "idle 1 MHz sine": [
        "{type: voltage_source, name: Vs, nodes: [s, 0], waveform: {type: sine, amplitude: 0, frequency: 1meg}}",
        "{type: resistor, name: Rs, nodes: [s, 0], value: 1k}"],
    "1 MHz pwm_generator switching a resistor": [
        "{type: voltage_source, name: Va, nodes: [a, 0], value: 1}",
        "{type: switch, name: S2, nodes: [a, r]}",
        "{type: resistor, name: Rr, nodes: [r, 0], value: 1k}",
        "{type: pwm_generator, name: G2, nodes: [0], frequency: 1meg, duty: 0.5, target: S2}"],
    "1 MHz PWM source switching a resistor": [
        "{type: voltage_source, name: Va, nodes: [a, 0], value: 1}",
        "{type: switch, name: S2, nodes: [a, r]}",
        "{type: resistor, name: Rr, nodes: [r, 0], value: 1k}",
        "{type: voltage_source, name: Vp, nodes: [p, 0], waveform: {type: pwm, v_high: 1, v_low: 0,"
        " frequency: 1meg, duty: 0.5}, target: S2}"],
}


@pytest.mark.parametrize("neighbour", NEIGHBOURS)
def test_a_lossless_tank_keeps_its_accuracy_whatever_runs_beside_it(neighbour):
    # A 10 V, 1 kHz LC tank: an idle fast sine once loosened it to volts, and a fast generator's
    # edges damped it by 10 % in 20 ms. Over five periods it stays within the tolerance of its
    # 10 V (1e-3 V and 1e-3 of the state), and its energy within 1e-4 of where it started.
    tank = [f"{{type: inductor, name: L1, nodes: [t, 0], value: {TANK_L!r}}}",
            f"{{type: capacitor, name: C1, nodes: [t, 0], value: {TANK_C!r}, ic: 10}}"]
    t, x = load(tank + NEIGHBOURS[neighbour], ["tstop: 5m"])
    v, i = x["V(t)"], x["I(L1)"]
    assert np.abs(v - 10.0 * np.cos(2 * math.pi * 1e3 * t)).max() <= 1e-3 + 1e-3 * 10.0
    assert math.hypot(v[-1], i[-1] * math.sqrt(TANK_L / TANK_C)) == pytest.approx(10.0, rel=1e-4)


# A 12 V boost at 100 kHz with an RCD turn-off snubber (22 nF, 47 ohm) across its switch.
SNUBBED_BOOST = [("dc", "Vin", "in", "0", 12.0), ("l", "L1", "in", "sw", 100e-6),
                 ("switch", "S1", "sw", "0", 1e5, 0.0, 0.0), ("d", "D1", "sw", "out"),
                 ("c", "Co", "out", "0", 100e-6), ("r", "Rl", "out", "0", 20.0),
                 ("d", "Ds", "sw", "sn"), ("c", "Cs", "sn", "0", 22e-9), ("r", "Rs", "sn", "sw", 47.0)]


def test_a_snubbed_boost_takes_about_the_steps_of_fixed_steps_and_is_as_accurate():
    # Its snubber's discharge once crawled at 700 steps a period, near the step floor. Against
    # the exact solution, the default run stays within half its tolerance (1 mV or 1 uA and
    # 1e-3 of the peak) in the output and the inductor, as fixed 100 ns steps do, in at most
    # twice their steps.
    stop = 1e-3
    network, edges = reference(SNUBBED_BOOST)
    exact = network.solve(0.0, stop, edges=edges(stop), chunk=1e-7)
    errors, steps = {}, {}
    for label, options in (("default", []), ("fixed", ["step_mode: fixed", "dt: 100n"])):
        circuit, t, x = run(SNUBBED_BOOST, [f"tstop: {stop!r}"] + options)
        names = circuit.signal_names()
        w = exact.at(t)
        errors[label] = [np.abs(x[:, names.index(name)] - w[:, column]).max() /
                         (0.5 * (atol + 1e-3 * np.abs(w[:, column]).max()))
                         for name, column, atol in (("V(out)", 0, 1e-3), ("I(L1)", 2, 1e-6))]
        steps[label] = len(t) - 1
    assert steps["default"] <= 2 * steps["fixed"]
    assert max(errors["default"]) <= 1.0 and max(errors["fixed"]) <= 1.0, errors


def test_steps_do_not_grow_with_the_window_while_nothing_changes():
    # A 10 V step into an ideal diode and 1 uF: once charged, the diode rests at its edge. It
    # once commuted at every step, some 2 ns long, so that the steps grew with the window.
    diode_step = [("dc", "V1", "in", "0", 10.0), ("ideal d", "D1", "in", "c"), ("c", "C1", "c", "0", 1e-6)]
    counts = []
    for stop in (50e-6, 400e-6):
        _, t, x = run(diode_step, [f"tstop: {stop!r}"])
        charged = t > 20e-9
        assert np.abs(x[charged, 1] - 10.0 * (1 - np.exp(-t[charged] / 1e-9))).max() <= 1e-6
        counts.append(len(t) - 1)
    assert counts[1] <= 1.2 * counts[0]


@pytest.mark.parametrize("load", [None, 1e4])
def test_a_bootstrap_supply_follows_its_exact_solution_in_few_steps(load):
    # 12 V through a diode onto 100 nF riding a 0/48 V, 100 kHz node: unloaded, its diode rests
    # at its edge for most of each period, which once took 25,000 steps for 20 periods.
    parts = [("dc", "Vcc", "vcc", "0", 12.0), ("d", "Db", "vcc", "b"), ("c", "Cb", "b", "sw", 100e-9),
             ("square", "Vsw", "sw", "0", 48.0, 1e5)]
    if load is not None:
        parts.append(("r", "Rb", "b", "sw", load))
    stop = 200e-6
    network, edges = reference(parts)
    circuit, t, x = run(parts, [f"tstop: {stop!r}"])
    names = circuit.signal_names()
    held = x[:, names.index("V(b)")] - x[:, names.index("V(sw)")]
    # The capacitor recharges within 0.1 ns of each falling edge: read it away from the edges.
    phase = np.mod(t, 5e-6)
    away = np.minimum(phase, 5e-6 - phase) > 5e-9
    exact = network.solve(0.0, stop, edges=edges(stop), chunk=1e-7).at(t)[:, 0]
    assert np.abs(held - exact)[away].max() <= 1e-3
    assert len(t) - 1 <= 50 * stop / 5e-6


def sine_run(frequency, periods):
    sine = [f"{{type: voltage_source, name: Vs, nodes: [s, 0], waveform: {{type: sine, amplitude: 1,"
            f" frequency: {frequency!r}}}}}",
            "{type: resistor, name: R1, nodes: [s, 0], value: 1k}"]
    return load(sine, [f"tstop: {periods / frequency!r}"])


def test_a_sine_into_a_resistor_takes_as_many_steps_each_period():
    # Nothing holds an error here: the steps follow the waveform alone. They once grew from
    # 350 a period to 1,085 after a hundred periods.
    t, x = sine_run(1e6, 300)
    assert np.abs(x["V(s)"] - np.sin(2 * math.pi * 1e6 * t)).max() <= 1e-9
    first = np.count_nonzero(t < 10e-6)
    last = np.count_nonzero(t >= 290e-6)
    assert last <= 1.1 * first


@pytest.mark.parametrize("frequency", [20e6, 100e6])
def test_a_fast_sine_completes(frequency):
    # From about 20 MHz the run once failed at its end, its last step rejected with no retry.
    t, x = sine_run(frequency, 100)
    assert t[-1] == pytest.approx(100 / frequency, rel=1e-12)
    assert np.abs(x["V(s)"] - np.sin(2 * math.pi * frequency * t)).max() <= 1e-6


@pytest.mark.parametrize("ceiling", [5e-9, 20e-9])
def test_a_ceiling_below_the_nominal_step_holds_every_step(ceiling):
    # A switching circuit with dt_max below its 1 us dt: the floor derived from dt once met the
    # ceiling, and the run took fixed 1 us steps; and a step a sliver short of an edge was
    # stretched onto it past the ceiling.
    circuit, t, _ = run(SNUBBED_BOOST, ["tstop: 100u", f"dt_max: {ceiling!r}"])
    assert np.diff(t).max() <= ceiling * (1 + 1e-9)
