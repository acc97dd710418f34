"""Nodes that only tiny conductances hold - an island that nothing but its tie to ground fixes,
a load of a gigaohm - neither set the step nor slow Newton: each run takes about the steps of
the same circuit without them, and its states follow the exact piecewise-linear solution."""

import numpy as np
import pytest

import tarvex.v2 as tv
from piecewise_network import Network

# The switch's default model, which a PWM source at duty 0.5 and 100 kHz closes for the first
# half of each period.
SWITCH_ON, SWITCH_OFF = 1e6, 1e-12
DIODE_OFF = 1e-9
PERIOD = 1e-5
ON_TIME = 0.5 * PERIOD
MODES = {"default": "", "variable": ", step_mode: variable"}


def run(components, tstop, mode):
    parser = tv.YamlParser()
    circuit, options = parser.load_string(
        "schema: tarvex-v1\nversion: 1\n"
        f"simulation: {{tstart: 0, tstop: {tstop}{MODES[mode]}}}\ncomponents:\n" + components)
    assert parser.errors == []
    result = tv.Simulator(circuit, options).run_transient(circuit.initial_state())
    assert result.success, result.message
    states = np.array([np.asarray(x) for x in result.states])
    names = circuit.signal_names()
    return result, np.asarray(result.time), lambda name: states[:, names.index(name)]


def period_and_phase(time):
    """The period each sample lies in and its time since the period began; a sample within
    rounding of a period's end begins the next."""
    period = np.floor(time / PERIOD)
    phase = time - period * PERIOD
    wrapped = phase > PERIOD - 1e-15
    return period + wrapped, np.where(wrapped, 0.0, phase)


def switched(time, on, off):
    """Per sample, the exact value with the switch in the state it holds there, from the values
    on and off it would have closed and open. A sample on an edge holds the state before it or
    after it, so both sides are offered: (before, after)."""
    _, phase = period_and_phase(time)
    closing = np.abs(phase) <= 1e-15
    opening = np.abs(phase - ON_TIME) <= 1e-15
    held = np.where(phase < ON_TIME, on, off)
    before = np.where(closing, off, np.where(opening, on, held))
    after = np.where(closing, on, np.where(opening, off, held))
    return before, after


def assert_follows(values, exact, atol):
    """Every sample after the initial state (given, not solved) matches one side."""
    before, after = exact
    assert np.all(((np.abs(values - before) <= atol) | (np.abs(values - after) <= atol))[1:])


# A switched RL branch with no free-wheeling path: opening, the switch forces the inductor
# current through its own off conductance, and the switch node leaps by kilovolts.
SWITCHED_RL = """  - {type: voltage_source, name: Vin, nodes: [in, 0], value: 12}
  - {type: switch, name: S1, nodes: [in, sw]}
  - {type: voltage_source, name: Vg, nodes: [g, 0], target: S1, waveform: {type: pwm, v_high: 1, v_low: 0, frequency: 100k, duty: 0.5}}
  - {type: resistor, name: R1, nodes: [sw, m], value: 2}
  - {type: inductor, name: L1, nodes: [m, 0], value: 100u}
"""


def switched_rl_current(time, vin=12.0, r=2.0, inductance=100e-6):
    """The inductor current from rest, exactly: di/dt = (vin - i (r + 1/g)) / L with the switch
    conductance g of each state. Open, the switch takes the current down to vin / (r + 1/g_off)
    within femtoseconds, which each period after the first starts from."""

    def settle(i, g, span):
        resistance = r + 1.0 / g
        final = vin / resistance
        return final + (i - final) * np.exp(-span * resistance / inductance)

    rest = vin / (r + 1.0 / SWITCH_OFF)
    period, phase = period_and_phase(time)
    start = np.where(period == 0, 0.0, rest)
    peak = settle(start, SWITCH_ON, ON_TIME)
    on = settle(start, SWITCH_ON, np.minimum(phase, ON_TIME))
    # On an edge that closes the switch, the off time that ends there.
    off = np.where(phase >= ON_TIME, settle(peak, SWITCH_OFF, np.maximum(phase - ON_TIME, 0.0)), start)
    return switched(time, on, off)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("island", [
    "  - {type: diode, name: Dx, nodes: [x1, x2]}\n",
    "  - {type: diode, name: Dx, nodes: [x1, x2], g_off: 0}\n",
    "  - {type: diode, name: Dx, nodes: [x1, x2]}\n  - {type: resistor, name: Rx, nodes: [x2, x3], value: 1meg}\n",
], ids=["diode", "diode without off conductance", "diode and resistor"])
def test_a_floating_island_does_not_set_the_step(island, mode):
    plain, plain_time, plain_state = run(SWITCHED_RL, "200u", mode)
    result, time, state = run(SWITCHED_RL + island, "200u", mode)
    # Only the tie to ground defines the island's nodes: they stay at 0 V, and the rest of the
    # circuit runs as without them.
    for node in ("x1", "x2"):
        assert np.all(state(f"V({node})") == 0.0)
    assert result.total_steps <= 2 * plain.total_steps
    assert result.newton_iterations_total <= 3 * result.total_steps
    for t, current in ((plain_time, plain_state("I(L1)")), (time, state("I(L1)"))):
        assert_follows(current, switched_rl_current(t), atol=1e-3 * 0.6)


def light_load(load, capacitor):
    text = f"""  - {{type: voltage_source, name: Vin, nodes: [in, 0], value: 10}}
  - {{type: switch, name: S1, nodes: [in, out]}}
  - {{type: voltage_source, name: Vg, nodes: [g, 0], target: S1, waveform: {{type: pwm, v_high: 1, v_low: 0, frequency: 100k, duty: 0.5}}}}
  - {{type: diode, name: D1, nodes: [out, in]}}
  - {{type: resistor, name: Rload, nodes: [out, 0], value: {load}}}
"""
    if capacitor:
        text += "  - {type: capacitor, name: C1, nodes: [out, 0], value: 1n}\n"
    return text


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("capacitor", [False, True], ids=["resistive", "with 1 nF"])
def test_a_light_load_takes_the_steps_of_a_heavier_one(capacitor, mode):
    figures = {}
    for load in (1e6, 1e9):
        result, time, state = run(light_load(load, capacitor), "2m", mode)
        # The diode, across the switch, blocks in both states: V(out) divides Vin between the
        # switch and diode conductances to the input and the load. Closed, the switch holds it
        # at its level; open, the capacitor leaves it towards the lower level with the time
        # constant C over all three conductances (without it, at once).
        g_load = 1.0 / load

        def level(g_switch):
            return 10.0 * (g_switch + DIODE_OFF) / (g_switch + DIODE_OFF + g_load)

        high, low = level(SWITCH_ON), level(SWITCH_OFF)
        off = np.full_like(time, low)
        if capacitor:
            _, phase = period_and_phase(time)
            # On an edge that closes the switch, the off time that ends there.
            since = np.where(phase >= ON_TIME, phase - ON_TIME, PERIOD - ON_TIME)
            off += (high - low) * np.exp(-since * (SWITCH_OFF + DIODE_OFF + g_load) / 1e-9)
        # Without the capacitor every level is exact; with it, the decay is integrated.
        atol = 1e-4 if capacitor else 1e-9
        assert_follows(state("V(out)"), switched(time, np.full_like(time, high), off), atol)
        figures[load] = result
    light, heavy = figures[1e9], figures[1e6]
    assert light.total_steps <= 3 * heavy.total_steps
    assert light.newton_iterations_total <= 3 * heavy.newton_iterations_total
    assert light.newton_iterations_total <= 3 * light.total_steps


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("load", ["1meg", "1g"])
def test_an_inductor_current_cut_by_a_switch_leaves_no_trace(load, mode):
    # A 1 mH inductor and a load from the output to ground, switched onto 10 V: closed, the
    # current ramps by 10 V / 1 mH from where the last period left it; opened, the switch
    # (and the diode across it, which blocks either way) leave it nowhere to go but their off
    # conductances and the load, which end it within a nanosecond (1 MOhm) or a picosecond
    # (1 GOhm), far below the step floor, at 10 V times the off conductances. The leap the
    # output takes then must neither ring on nor reach the next period. The diode puts the
    # run on Newton's path, which takes the steps of the run without it.
    text = """  - {type: voltage_source, name: Vin, nodes: [in, 0], value: 10}
  - {type: switch, name: S1, nodes: [in, out]}
  - {type: voltage_source, name: Vg, nodes: [g, 0], target: S1, waveform: {type: pwm, v_high: 1, v_low: 0, frequency: 100k, duty: 0.5}}
  - {type: inductor, name: L1, nodes: [out, 0], value: 1m}
""" + f"  - {{type: resistor, name: Rload, nodes: [out, 0], value: {load}}}\n"
    figures = {}
    for diode in (False, True):
        diode_line = "  - {type: diode, name: D1, nodes: [out, in]}\n" if diode else ""
        result, time, state = run(text + diode_line, "2m", mode)
        current = state("I(L1)")
        rest = 10.0 * (SWITCH_OFF + (DIODE_OFF if diode else 0.0))
        period, phase = period_and_phase(time)
        # Over 5 us the closed switch's own decay (1e6 times slower) is nothing.
        ramp = np.where(period == 0, 0.0, rest) + 1e4 * phase
        on = (phase > 1e-15) & (phase < ON_TIME - 1e-15)
        np.testing.assert_allclose(current[on], ramp[on], rtol=0, atol=1e-6)
        # Below the step floor the run damps what the cut leaves within a few steps.
        settled = phase > ON_TIME + 100e-9
        np.testing.assert_allclose(current[settled], rest, rtol=0, atol=1e-6)
        assert np.all(np.abs(current) <= 1e4 * ON_TIME + 1e-6)
        figures[diode] = result
    assert figures[True].total_steps <= 2 * figures[False].total_steps


# Two switches opening together leave a flying capacitor held by their leakage alone: the
# cut-off capacitor keeps its charge and its nodes stay between the rails, while the output
# capacitor discharges into its load. The 2:1 switched-capacitor converter meets the same
# state in every dead time.
FIXED_MODES = {
    "default": "",
    "variable": ", step_mode: variable",
    "fixed trapezoidal": ", step_mode: fixed, dt: 10n, integrator: trapezoidal",
    "fixed tr-bdf2": ", step_mode: fixed, dt: 10n",
    "fixed backward euler": ", step_mode: fixed, dt: 10n, integrator: bdf1",
    "fixed sdirk2": ", step_mode: fixed, dt: 10n, integrator: sdirk2",
}


def pulse_driver(name, target, delay, width, period):
    return (f"  - {{type: voltage_source, name: {name}, nodes: [g{name}, 0], target: {target}, waveform: "
            f"{{type: pulse, v_initial: 0, v_pulse: 1, t_delay: {delay}, t_rise: 0, t_fall: 0, t_width: {width}, "
            f"period: {period}}}}}\n")


def run_against(network, text, tstop, options, edges):
    parser = tv.YamlParser()
    circuit, settings = parser.load_string("schema: tarvex-v1\nversion: 1\n"
                                           f"simulation: {{tstop: {tstop}{options}}}\ncomponents:\n" + text)
    assert parser.errors == []
    result = tv.Simulator(circuit, settings).run_transient(circuit.initial_state())
    assert result.success, result.message
    time = np.asarray(result.time)
    states = np.array([np.asarray(x) for x in result.states])
    names = circuit.signal_names()
    exact = network.run(time, edges=edges)
    return time, lambda name: states[:, names.index(f"V({name})")], exact


@pytest.mark.parametrize("mode", FIXED_MODES)
def test_a_capacitor_two_switches_cut_off_keeps_its_charge(mode):
    network = Network()
    network.source("in", "0", offset=10.0)
    network.switch("in", "t", closed=lambda t: t < 4.5e-6, g_on=50)
    network.capacitor("t", "b", 10e-6)
    network.switch("b", "out", closed=lambda t: t < 4.5e-6, g_on=50)
    network.capacitor("out", "0", 1e-6)
    network.resistor("out", "0", 10)
    text = ("  - {type: voltage_source, name: Vin, nodes: [in, 0], value: 10}\n"
            "  - {type: switch, name: S1, nodes: [in, t], g_on: 50, initial_state: true}\n"
            "  - {type: capacitor, name: Cf, nodes: [t, b], value: 10u}\n"
            "  - {type: switch, name: S3, nodes: [b, out], g_on: 50, initial_state: true}\n"
            "  - {type: capacitor, name: Co, nodes: [out, 0], value: 1u}\n"
            "  - {type: resistor, name: R, nodes: [out, 0], value: 10}\n"
            + pulse_driver("V1", "S1", 0, "4.5u", 0) + pulse_driver("V3", "S3", 0, "4.5u", 0))
    time, voltage, exact = run_against(network, text, "8u", FIXED_MODES[mode], [4.5e-6])
    flying = voltage("t") - voltage("b")
    after = time > 4.5e-6
    # Exact: 1.26657 V kept from the opening on; the output falls to 6.13204 V at 8 us.
    tolerance = 2e-3 if "euler" in mode else 2e-4
    np.testing.assert_allclose(flying[after], exact[after, 0], rtol=0, atol=tolerance)
    np.testing.assert_allclose(voltage("out")[-1], exact[-1, 1], rtol=0, atol=tolerance)
    for node in ("t", "b", "out"):
        assert np.all((voltage(node) > -1e-3) & (voltage(node) < 10.0 + 1e-3)), node


@pytest.mark.parametrize("mode", ["default", "fixed trapezoidal", "fixed backward euler"])
def test_a_switched_capacitor_converter_rides_through_its_dead_times(mode):
    # 10 V in, phase A (S1, S3) charges the flying capacitor in series with the output, phase
    # B (S2, S4) puts it across the output, 0.5 us of dead time after each: 20 periods.
    period = 10e-6
    network = Network()
    network.source("in", "0", offset=10.0)
    phase_a = lambda t: (t % period) < 4.5e-6
    phase_b = lambda t: 5e-6 <= (t % period) < 9.5e-6
    network.switch("in", "t", closed=phase_a, g_on=50)
    network.switch("t", "out", closed=phase_b, g_on=50)
    network.capacitor("t", "b", 10e-6)
    network.switch("b", "out", closed=phase_a, g_on=50)
    network.switch("b", "0", closed=phase_b, g_on=50)
    network.capacitor("out", "0", 10e-6)
    network.resistor("out", "0", 10)
    text = ("  - {type: voltage_source, name: Vin, nodes: [in, 0], value: 10}\n"
            "  - {type: switch, name: S1, nodes: [in, t], g_on: 50}\n"
            "  - {type: switch, name: S2, nodes: [t, out], g_on: 50}\n"
            "  - {type: capacitor, name: Cf, nodes: [t, b], value: 10u}\n"
            "  - {type: switch, name: S3, nodes: [b, out], g_on: 50}\n"
            "  - {type: switch, name: S4, nodes: [b, 0], g_on: 50}\n"
            "  - {type: capacitor, name: Co, nodes: [out, 0], value: 10u}\n"
            "  - {type: resistor, name: R, nodes: [out, 0], value: 10}\n"
            + pulse_driver("V1", "S1", 0, "4.5u", "10u") + pulse_driver("V3", "S3", 0, "4.5u", "10u")
            + pulse_driver("V2", "S2", "5u", "4.5u", "10u") + pulse_driver("V4", "S4", "5u", "4.5u", "10u"))
    edges = [k * period + d for k in range(21) for d in (0.0, 4.5e-6, 5e-6, 9.5e-6)]
    options = FIXED_MODES[mode].replace("dt: 10n", "dt: 100n")
    time, voltage, exact = run_against(network, text, "200u", options, edges)
    # The two capacitors' voltages at every sample (the charging at 0.2 us time constants
    # within each method's error at these steps), and where each phase ends, settled after
    # 22 time constants, to the tolerance.
    anywhere, settled = (0.5, 2e-4) if "euler" in mode else (0.05, 2e-5)
    offset = time % period
    phase_ends = (np.abs(offset - 4.5e-6) < 1e-12) | (np.abs(offset - 9.5e-6) < 1e-12)
    assert np.count_nonzero(phase_ends) >= 40
    for column, value in ((0, voltage("t") - voltage("b")), (1, voltage("out"))):
        np.testing.assert_allclose(value, exact[:, column], rtol=0, atol=anywhere)
        np.testing.assert_allclose(value[phase_ends], exact[phase_ends, column], rtol=0, atol=settled)
    for node in ("t", "b", "out"):
        assert np.all((voltage(node) > -1.0) & (voltage(node) < 11.0)), node


# A DCM boost whose output capacitor sits on a rail n that only diodes tie down: Vin through D1
# to p, 25 uH to sw, S1 from sw to n (a 50 kHz pwm_generator at duty 0.25), D5 to out, 470 uF
# (200 V) and 400 Ohm from out to n, D4 from n back to ground, and a 200 V source from a node ref
# to n that nothing else touches. Between the pulses every diode blocks and n floats on their
# leakage; when S1 closes, n is drawn back to ground through D4. The restart at that edge takes
# micro steps of a picosecond, where the capacitor's companion (some 5e8 S) leaves the rail's
# hold (the inductor's 4e-8 S and the leakage) below the round-off of its rows: the potentials
# of the rail are then fixed by nothing in doubles, and must not be taken for a solution.
def floating_rail_boost(vin, reference):
    text = (f"  - {{type: voltage_source, name: Vin, nodes: [in, 0], value: {vin}}}\n"
            "  - {type: diode, name: D1, nodes: [in, p], g_on: 100}\n"
            "  - {type: diode, name: D4, nodes: [n, 0], g_on: 100}\n"
            "  - {type: inductor, name: L1, nodes: [p, sw], value: 25u}\n"
            "  - {type: switch, name: S1, nodes: [sw, n]}\n"
            "  - {type: pwm_generator, name: PS1, nodes: [0], frequency: 50k, duty: 0.25, target: S1}\n"
            "  - {type: diode, name: D5, nodes: [sw, out]}\n"
            "  - {type: capacitor, name: Co, nodes: [out, n], value: 470u, ic: 200}\n"
            "  - {type: resistor, name: RL, nodes: [out, n], value: 400}\n")
    if reference:
        text += "  - {type: voltage_source, name: Vref, nodes: [ref, n], value: 200}\n"
    network = Network()
    network.source("in", "0", offset=float(vin))
    network.diode("in", "p", g_on=100.0)
    network.diode("n", "0", g_on=100.0)
    network.inductor("p", "sw", 25e-6)
    # On while the generator's triangle carrier lies below the duty: 5 us centred on each
    # period's start.
    network.switch("sw", "n", closed=lambda t: (t + 2.5e-6) % 20e-6 < 5e-6)
    network.diode("sw", "out")
    network.capacitor("out", "n", 470e-6, 200.0)
    network.resistor("out", "n", 400.0)
    if reference:
        network.source("ref", "n", offset=200.0)
    return text, network


@pytest.mark.parametrize("vin", [1, 10])
@pytest.mark.parametrize("reference", [True, False], ids=["with a source on the rail", "without"])
def test_a_rail_floating_between_pulses_follows_the_switch_back(vin, reference):
    text, network = floating_rail_boost(vin, reference)
    parser = tv.YamlParser()
    circuit, options = parser.load_string("schema: tarvex-v1\nversion: 1\n"
                                          "simulation: {tstop: 100u, dt: 1u}\ncomponents:\n" + text)
    assert parser.errors == []
    result = tv.Simulator(circuit, options).run_transient(circuit.initial_state())
    assert result.success, result.message
    time = np.asarray(result.time)
    states = np.array([np.asarray(x) for x in result.states])
    names = circuit.signal_names()
    value = lambda name: states[:, names.index(name)]
    # No node goes beyond what the input, the capacitor and the rail's source reach together.
    reach = vin + 200.0 + (200.0 if reference else 0.0)
    for name in names:
        if name.startswith("V("):
            assert np.abs(value(name)).max() <= reach, name
    # The inductor current is continuous: between samples it changes by at most the largest
    # voltage across it times the time between them, over L.
    current = value("I(L1)")
    assert np.all(np.abs(np.diff(current)) <= 2.0 * reach * np.diff(time) / 25e-6 + 1e-6)
    # And it follows the exact solution: a triangle of vin * 5 us / 25 uH each period, the
    # capacitor all but unchanged.
    edges = [k * 20e-6 + d for k in range(6) for d in (-2.5e-6, 2.5e-6)]
    _, first = np.unique(time, return_index=True)
    exact = network.run(time[first], edges=edges, chunk=1e-6)
    np.testing.assert_allclose(current[first], exact[:, 1], rtol=0, atol=1e-3 * vin / 10 + 1e-4)
    np.testing.assert_allclose((value("V(out)") - value("V(n)"))[first], exact[:, 0], rtol=0, atol=1e-3)
