"""A pwm_generator whose duty follows its input switches where its triangle carrier crosses the
input's duty as it is at that same instant (natural sampling). The references find those
crossings by bisection on carrier(t) - duty(t) with the known reference waveform, and solve
the switched circuit exactly between them."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv
from piecewise_buck import expm_many
from piecewise_network import Network

CARRIER = 100e3
V_IN, L, R_ON = 10.0, 1e-3, 1e-6

# The netlist's simulation section for each way of stepping.
MODES = {
    "default options": "",
    "step_mode: variable": "simulation: {step_mode: variable}\n",
    "fixed 1 us": "simulation: {step_mode: fixed, dt: 1u}\n",
}


def carrier(t, frequency):
    """The triangle: 0 at each period's start, 1 at its middle."""
    p = math.fmod(frequency * t, 1.0)
    return 2.0 * p if p <= 0.5 else 2.0 * (1.0 - p)


def crossings(duty, frequency, stop):
    """Where the carrier meets the duty, half period by half period (on each the carrier is
    linear and the duty moves far slower than it, so they meet at most once)."""
    found = []
    half = 0.5 / frequency
    g = lambda t: duty(t) - carrier(t, frequency)
    for k in range(int(round(stop / half))):
        a, b = k * half, (k + 1) * half
        if (g(a) > 0.0) == (g(b) > 0.0):
            continue
        lo, hi = a, b
        for _ in range(80):
            mid = 0.5 * (lo + hi)
            if (g(mid) > 0.0) == (g(a) > 0.0):
                lo = mid
            else:
                hi = mid
        found.append(0.5 * (lo + hi))
    return np.array(found)


def load(text, stop, simulation):
    parser = tv.YamlParser()
    circuit, options = parser.load_string(text + simulation)
    assert parser.errors == []
    options.tstop = stop
    return circuit, options


def run(circuit, options, node_values):
    names = circuit.signal_names()
    x0 = np.zeros(circuit.system_size())
    for node, value in node_values.items():
        x0[names.index(f"V({node})")] = value
    simulator = tv.Simulator(circuit, options)
    result = simulator.run_transient(x0)
    assert result.success, result.message
    return simulator, result, names


# 10 V switched onto 1 mH by a half bridge: S1 follows the generator, S2 its complement (the
# same carrier half a period on, against one less the duty: on exactly while S1 is off).
HALF_BRIDGE = """schema: tarvex-v1
version: 1
components:
  - {{type: voltage_source, name: Vin, nodes: [in, 0], value: 10}}
  - {{type: voltage_source, name: Vref, nodes: [ref, 0], waveform: {waveform}}}
  - {{type: switch, name: S1, nodes: [in, sw], g_on: 1e6, g_off: 1e-9}}
  - {{type: switch, name: S2, nodes: [sw, 0], g_on: 1e6, g_off: 1e-9}}
  - {{type: inductor, name: L1, nodes: [sw, 0], value: 1m}}
  - {{type: pwm_generator, name: P1, nodes: [ref], frequency: 100k, duty_from_input: 1, target: S1}}
  - {{type: pwm_generator, name: P2, nodes: [ref], frequency: 100k, duty_from_input: 1, duty_gain: -1,
     duty_offset: 1, target: S2, params: {{phase: 3.141592653589793}}}}
"""

REFERENCES = {
    "ramp 0.2 to 0.8 over 1 ms": ("{type: pulse, v_initial: 0.2, v_pulse: 0.8, t_rise: 1m, t_fall: 1m, t_width: 1}",
                                  lambda t: 0.2 + 0.6 * min(t / 1e-3, 1.0)),
    "sine 0.5 + 0.4 sin(2 pi 2 kHz t)": ("{type: sine, offset: 0.5, amplitude: 0.4, frequency: 2k}",
                                         lambda t: 0.5 + 0.4 * math.sin(2.0 * math.pi * 2e3 * t)),
}


def exact_current(edges, times):
    """The inductor current at each time: V_IN over the switch's R_ON while S1 is on (from 0,
    where the duty lies above the carrier, to the first edge, and so on), decaying by R_ON / L."""
    rate = R_ON / L
    starts = np.concatenate([[0.0], edges[1::2]])
    ends = np.concatenate([edges[0::2], [np.inf]])[:len(starts)]
    current = np.zeros(len(times))
    for a, b in zip(starts, ends):
        active = times > a
        b_at = np.minimum(b, times[active])
        current[active] += V_IN / R_ON * (np.exp(-rate * (times[active] - b_at)) - np.exp(-rate * (times[active] - a)))
    return current


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("reference", REFERENCES)
def test_generator_switches_where_its_carrier_crosses_its_input(reference, mode):
    stop = 1e-3
    waveform, duty = REFERENCES[reference]
    circuit, options = load(HALF_BRIDGE.format(waveform=waveform), stop, MODES[mode])
    simulator, result, names = run(circuit, options, {"in": V_IN, "ref": duty(0.0), "sw": V_IN})
    edges = crossings(duty, CARRIER, stop)
    t = np.array(result.time)

    # Each step that a switching ends on lands within a small part of the step floor of its
    # crossing (a fixed run ends such steps between its samples, which do not show them).
    if "fixed" not in mode:
        output = np.array(result.virtual_channels["P1"])
        switched = t[1:][np.diff(output) != 0.0]
        assert len(switched) == len(edges)
        assert np.abs(switched - edges).max() < 1e-2 * simulator.options.dt_min

    # The volt-seconds: the inductor current at every sample against the exact one, whose
    # rise is V_IN / L times the time S1 has been on.
    current = np.array(result.states)[:, names.index("I(L1)")]
    exact = exact_current(edges, t)
    assert np.abs(current - exact).max() < 1e-5 * exact[-1]


INVERTER_CARRIER, FUNDAMENTAL, MODULATION, V_DC = 20e3, 50.0, 0.8, 400.0
FILTER_L, FILTER_C, LOAD = 1e-3, 20e-6, 10.0
INVERTER_STOP = 2.0 / FUNDAMENTAL
INVERTER = f"""schema: tarvex-v1
version: 1
components:
  - {{type: voltage_source, name: Vp, nodes: [p, 0], value: {V_DC / 2}}}
  - {{type: voltage_source, name: Vn, nodes: [0, n], value: {V_DC / 2}}}
  - {{type: voltage_source, name: Vref, nodes: [ref, 0],
     waveform: {{type: sine, amplitude: {MODULATION}, frequency: {FUNDAMENTAL}}}}}
  - {{type: switch, name: S1, nodes: [p, sw], g_on: 1e6, g_off: 1e-9}}
  - {{type: switch, name: S2, nodes: [sw, n], g_on: 1e6, g_off: 1e-9}}
  - {{type: inductor, name: L1, nodes: [sw, out], value: 1m}}
  - {{type: capacitor, name: C1, nodes: [out, 0], value: 20u}}
  - {{type: resistor, name: R1, nodes: [out, 0], value: 10}}
  - {{type: pwm_generator, name: P1, nodes: [ref], frequency: 20k, duty_from_input: 1, duty_gain: 0.5,
     duty_offset: 0.5, target: S1}}
  - {{type: pwm_generator, name: P2, nodes: [ref], frequency: 20k, duty_from_input: 1, duty_gain: -0.5,
     duty_offset: 0.5, target: S2, params: {{phase: 3.141592653589793}}}}
"""


def inverter_reference(stop, times):
    """The filter's output at the given times, from rest: between the natural-sampling
    crossings the bridge holds +V_DC / 2 or -V_DC / 2, and the state (i_L, v_C, 1) moves by a
    matrix exponential."""
    duty = lambda t: 0.5 + 0.5 * MODULATION * math.sin(2.0 * math.pi * FUNDAMENTAL * t)
    edges = crossings(duty, INVERTER_CARRIER, stop)
    matrices = {}
    for on in (False, True):
        m = np.zeros((3, 3))
        m[0, 0], m[0, 1], m[0, 2] = -R_ON / FILTER_L, -1.0 / FILTER_L, (1 if on else -1) * V_DC / 2 / FILTER_L
        m[1, 0], m[1, 1] = 1.0 / FILTER_C, -1.0 / (LOAD * FILTER_C)
        matrices[on] = m
    events = sorted([(e, True) for e in edges] + [(s, False) for s in times])
    when, is_edge = np.array([e[0] for e in events]), np.array([e[1] for e in events])
    # The bridge's state up to each event (on from 0 to the first edge), and the exponentials
    # of the steps between events, each state's all at once.
    on = (np.cumsum(is_edge) - is_edge) % 2 == 0
    lengths = np.diff(when, prepend=0.0)
    steps = np.empty((len(events), 3, 3))
    for state in (False, True):
        steps[on == state] = expm_many(matrices[state], lengths[on == state])
    x, out = np.array([0.0, 0.0, 1.0]), []
    for step, edge in zip(steps, is_edge):
        x = step @ x
        if not edge:
            out.append(x[1])
    return np.array(out)


def fundamental(t, v):
    """Amplitude and phase (degrees, of a sine) of the 50 Hz part over a whole cycle."""
    w = 2.0 * math.pi * FUNDAMENTAL
    span = t[-1] - t[0]
    a = 2.0 / span * np.trapezoid(v * np.cos(w * t), t)
    b = 2.0 / span * np.trapezoid(v * np.sin(w * t), t)
    return math.hypot(a, b), math.degrees(math.atan2(a, b))


@pytest.fixture(scope="module")
def inverter_exact():
    """The exact output over the last fundamental period, as a grid and the values on it: one
    solution for every mode."""
    grid = np.linspace(INVERTER_STOP - 1.0 / FUNDAMENTAL, INVERTER_STOP, 8001)
    return grid, inverter_reference(INVERTER_STOP, grid)


@pytest.mark.parametrize("mode", ["default options", "fixed 1 us"])
def test_sine_pwm_inverter_into_a_filter_follows_natural_sampling(inverter_exact, mode):
    stop = INVERTER_STOP
    circuit, options = load(INVERTER, stop, MODES[mode])
    _, result, names = run(circuit, options, {"p": V_DC / 2, "n": -V_DC / 2, "sw": V_DC / 2})
    t, out = np.array(result.time), np.array(result.states)[:, names.index("V(out)")]
    last = t >= stop - 1.0 / FUNDAMENTAL - 1e-12
    grid, reference = inverter_exact

    amplitude, phase = fundamental(t[last], out[last])
    reference_amplitude, reference_phase = fundamental(grid, reference)
    assert amplitude == pytest.approx(reference_amplitude, rel=2e-4)
    assert abs(phase - reference_phase) < 2e-3
    assert np.abs(np.interp(grid, t, out) - reference).max() < 2e-4 * reference_amplitude


# An input that jumps between two levels, half a period of 13 kHz at each: the generators
# must switch the bridge at the instant of each jump where the carrier lies between the
# levels, whichever way the jump reaches the input node. A pulse whose edges ramp over 1 ps
# or 1 ns, shorter than any step the run takes, is as good as a jump: the generators switch
# where the carrier meets the ramp.
INPUT_FREQUENCY, HIGH, LOW = 13e3, 0.8, 0.2
HALF_INPUT = 0.5 / INPUT_FREQUENCY
JUMPING_BRIDGE = """schema: tarvex-v1
version: 1
components:
  - {type: voltage_source, name: Vin, nodes: [in, 0], value: 10}
  - {type: switch, name: S1, nodes: [in, sw], g_on: 1e6, g_off: 1e-9}
  - {type: switch, name: S2, nodes: [sw, 0], g_on: 1e6, g_off: 1e-9}
  - {type: inductor, name: L1, nodes: [sw, 0], value: 1m}
  - {type: pwm_generator, name: P1, nodes: [ref], frequency: 100k, duty_from_input: 1, target: S1}
  - {type: pwm_generator, name: P2, nodes: [ref], frequency: 100k, duty_from_input: 1, duty_gain: -1,
     duty_offset: 1, target: S2, params: {phase: 3.141592653589793}}
"""
# The input node between two ideal sources, switched by a pair of complementary drivers.
SWITCHED_INPUT = """  - {type: voltage_source, name: Vhigh, nodes: [high, 0], value: 0.8}
  - {type: voltage_source, name: Vlow, nodes: [low, 0], value: 0.2}
  - {type: switch, name: S3, nodes: [high, ref], g_on: 1e6, g_off: 1e-9}
  - {type: switch, name: S4, nodes: [ref, low], g_on: 1e6, g_off: 1e-9}
"""


def pulse_input(ramp):
    """HIGH, then LOW from HALF_INPUT for HALF_INPUT, every 2 HALF_INPUT, each change a ramp."""
    return ("  - {type: voltage_source, name: Vref, nodes: [ref, 0], waveform: {type: pulse, v_initial: 0.8,"
            f" v_pulse: 0.2, t_delay: {HALF_INPUT!r}, t_rise: {ramp!r}, t_fall: {ramp!r},"
            f" t_width: {HALF_INPUT - ramp!r}, period: {2 * HALF_INPUT!r}}}}}\n", 0.0, {}, ramp)


# kind: (netlist lines of the input, the input's shift in periods, initial node voltages,
# the length of the input's ramps)
JUMPING_INPUTS = {
    "PWM source": ("  - {type: voltage_source, name: Vref, nodes: [ref, 0],"
                   " waveform: {type: pwm, v_high: 0.8, v_low: 0.2, frequency: 13k, duty: 0.5}}\n", 0.0, {}, 0.0),
    "pulse source": pulse_input(0.0),
    "pulse source, 1 ps ramps": pulse_input(1e-12),
    "pulse source, 1 ns ramps": pulse_input(1e-9),
    "node switched by PWM sources": (
        SWITCHED_INPUT
        + "  - {type: voltage_source, name: Vd, nodes: [d, 0], target: S3,"
          " waveform: {type: pwm, v_high: 1, v_low: 0, frequency: 13k, duty: 0.5}}\n"
          "  - {type: voltage_source, name: Ve, nodes: [e, 0], target: S4,"
          " waveform: {type: pwm, v_high: 1, v_low: 0, frequency: 13k, duty: 0.5, phase: 3.141592653589793}}\n",
        0.0, {"high": HIGH, "low": LOW, "d": 1.0}, 0.0),
    # A generator's output is on while its carrier lies below 0.5: a quarter period either
    # side of each period's start.
    "node switched by pwm_generators": (
        SWITCHED_INPUT
        + "  - {type: pwm_generator, name: P3, nodes: [0], frequency: 13k, duty: 0.5, target: S3}\n"
          "  - {type: pwm_generator, name: P4, nodes: [0], frequency: 13k, duty: 0.5, target: S4,"
          " params: {phase: 3.141592653589793}}\n",
        0.25, {"high": HIGH, "low": LOW}, 0.0),
}


def output_edges(duty, corners, frequency, stop, on=True):
    """Where the output of a generator that starts on changes, its duty a piecewise linear
    function of time with the given corners: on each piece between the carrier's turning
    points and the corners the duty and the carrier are both linear, so the output changes
    at a corner where the duty jumps across the carrier, and where the two cross."""
    carrier_turns = [k * 0.5 / frequency for k in range(int(round(stop * 2 * frequency)) + 1)]
    pieces = sorted(set(carrier_turns + [c for c in corners if 0.0 < c < stop] + [stop]))
    edges = []
    for a, b in zip(pieces[:-1], pieces[1:]):
        # The duty at either end of the piece, from inside it.
        e = 1e-6 * (b - a)
        ua, ub = duty(a + e), duty(b - e)
        ua, ub = ua - (ub - ua) * e / (b - a - 2 * e), ub + (ub - ua) * e / (b - a - 2 * e)
        ca, cb = carrier(a, frequency), carrier(b, frequency)
        if (ua > ca) != on:
            edges.append(a)
            on = not on
        if (ua - ca) * (ub - cb) < 0.0:
            edges.append(a + (b - a) * (ua - ca) / ((ua - ca) - (ub - cb)))
            on = not on
    return np.array(edges)


def jumping_edges(shift, frequency, stop, ramp=0.0):
    """The output edges of an input at HIGH and LOW by turns, each change a ramp."""
    half = HALF_INPUT

    def level(t):
        x = math.fmod(INPUT_FREQUENCY * t + shift, 1.0) / INPUT_FREQUENCY  # time into the input's period
        if x < half:
            return HIGH
        if x < half + ramp:
            return HIGH + (LOW - HIGH) * (x - half) / ramp
        if x < 2 * half:
            return LOW
        return LOW + (HIGH - LOW) * (x - 2 * half) / ramp  # only ramps reach here

    first = (0.5 - shift) % 0.5 / INPUT_FREQUENCY
    return output_edges(level, [c + r for c in np.arange(first, stop, half) for r in {0.0, ramp}], frequency, stop)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", JUMPING_INPUTS)
def test_generator_switches_its_target_at_the_instant_its_input_jumps(kind, mode):
    stop = 1e-3
    lines, shift, nodes, ramp = JUMPING_INPUTS[kind]
    circuit, options = load(JUMPING_BRIDGE + lines, stop, MODES[mode])
    _, result, names = run(circuit, options, {"in": V_IN, "ref": HIGH, "sw": V_IN, **nodes})
    edges = jumping_edges(shift, CARRIER, stop, ramp)
    t = np.array(result.time)

    # The inductor's current rises by V_IN / L for every second S1 is on: the on-time up to
    # each sample, against the exact one, to within a hundredth of the 1 us step. Switching a
    # step late at a jump misses it by a good part of the step.
    current = np.array(result.states)[:, names.index("I(L1)")]
    on_time_error = (current - exact_current(edges, t)) * L / V_IN
    assert np.abs(on_time_error).max() < 1e-8


# A 10 kHz generator whose input steps from 0.2 to 0.8 at 30 us and back at 50 us every
# period, each step a ramp of 1 ps or 1 ns (no step of the run is that short), switches 1 V
# onto 1 mH with a diode freewheeling it. It turns on where the carrier (0.6 at 30 us) meets
# the rising ramp and off where the falling carrier meets 0.8, at 40 us: the inductor's
# current counts the on-time. The run once went on from past the ramp while the generator
# still read the input from before it, and whole pulses were lost on variable steps (10 us),
# a third of a microsecond on fixed ones; a fixed grid point took the generator's edges up
# to a nanosecond past it as its own (10 us with 1 ns ramps).
RAMP_CARRIER = 10e3


def ramped_duty(t, ramp):
    x = math.fmod(t, 1.0 / RAMP_CARRIER)
    if x < 30e-6:
        return 0.2
    if x < 30e-6 + ramp:
        return 0.2 + 0.6 * (x - 30e-6) / ramp
    if x < 50e-6 + ramp:
        return 0.8
    if x < 50e-6 + 2 * ramp:
        return 0.8 - 0.6 * (x - 50e-6 - ramp) / ramp
    return 0.2


def ramped_on_intervals(ramp, stop):
    """Where the carrier lies below the duty."""
    period = 1.0 / RAMP_CARRIER
    corners = [k * period + c for k in range(int(round(stop / period)))
               for c in (30e-6, 30e-6 + ramp, 50e-6 + ramp, 50e-6 + 2 * ramp)]
    edges = output_edges(lambda t: ramped_duty(t, ramp), corners, RAMP_CARRIER, stop, on=False)
    bounds = np.concatenate([edges, [stop]])
    return list(zip(bounds[0::2], bounds[1::2]))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("ramp", [1e-12, 1e-9])
def test_a_generator_switches_within_an_input_ramp_shorter_than_any_step(ramp, mode):
    stop = 1e-3
    circuit, options = load(f"""schema: tarvex-v1
version: 1
components:
  - {{type: voltage_source, name: Vu, nodes: [u, 0], waveform: {{type: pulse, v_initial: 0.2, v_pulse: 0.8,
     t_delay: 30u, t_rise: {ramp!r}, t_fall: {ramp!r}, t_width: 20u, period: 100u}}}}
  - {{type: pwm_generator, name: G1, nodes: [u], frequency: 10k, duty_from_input: 1, target: S1}}
  - {{type: voltage_source, name: V1, nodes: [a, 0], value: 1}}
  - {{type: switch, name: S1, nodes: [a, x]}}
  - {{type: diode, name: D1, nodes: [0, x]}}
  - {{type: inductor, name: L1, nodes: [x, 0], value: 1m}}
""", stop, MODES[mode])
    _, result, names = run(circuit, options, {"a": 1.0, "u": 0.2})
    intervals = ramped_on_intervals(ramp, stop)
    network = Network()
    network.source("a", "0", offset=1.0)
    network.switch("a", "x", lambda t: any(a <= t < b for a, b in intervals))
    network.diode("0", "x")
    network.inductor("x", "0", 1e-3)
    exact = network.solve(0.0, stop, sorted({e for i in intervals for e in i if 0.0 < e <= stop}), chunk=1e-6)
    current = np.array(result.states)[:, names.index("I(L1)")]
    # 1 V across 1 mH while on: a current error of 1 uA is a nanosecond of on-time.
    assert abs(current[-1] - exact.end[0]) * 1e-3 < 1e-10
