"""Where PWM sources switch: with a duty that follows a sine (the edge where the period's
position meets the duty of that same instant, so that the fundamental is the averaged
model's), with periods and phases far from the usual, a run that stops on an edge, and
sources whose edges a run cannot follow, which are refused by name."""

import math
from decimal import Decimal, localcontext

import numpy as np
import pytest

import tarvex.v2 as tv

VDC, R, L = 100.0, 10.0, 2e-3
F_SWITCH, F_OUT, M = 10e3, 500.0, 0.8
W = 2.0 * math.pi * F_OUT
SETTLED, STOP = 2e-3, 6e-3  # ten time constants L / R, then two periods of the output

MODES = {
    "default options": {},
    "fixed 1 us": {"step_mode": tv.StepMode.Fixed, "dt": 1e-6},
}


def modulated_duty(shift):
    return lambda t: 0.5 + 0.5 * M * math.sin(W * t - shift)


def run(circuit, mode, stop=STOP):
    options = tv.SimulationOptions()
    options.tstop = stop
    for name, value in MODES[mode].items():
        setattr(options, name, value)
    result = tv.Simulator(circuit, options).run_transient(np.zeros(circuit.system_size()))
    assert result.success, result.message
    return np.array(result.time), np.array(result.states)


def fourier(t, values):
    """Mean and fundamental phasor (peak, sine reference) over the settled whole periods."""
    keep = t >= SETTLED - 1e-12
    t, values = t[keep], values[keep]
    span = t[-1] - t[0]
    mean = np.trapezoid(values, t) / span
    return mean, 2.0j * np.trapezoid(values * np.exp(-1j * W * t), t) / span


def assert_phasor(measured, expected):
    assert abs(measured) == pytest.approx(abs(expected), rel=1e-3)
    assert abs(math.degrees(np.angle(measured / expected))) < 0.01


@pytest.mark.parametrize("mode", MODES)
def test_three_phase_inverter_of_modulated_sources_matches_the_averaged_model(mode):
    # Three legs of 0 / 100 V at 10 kHz, duty 0.5 + 0.4 sin(w t - k 2 pi / 3), into 10 Ohm and
    # 2 mH each to a star point tied to ground through 10 Ohm. Naturally sampled trailing-edge
    # PWM carries the modulating wave itself at the output frequency: each phase current's
    # fundamental is 0.4 Vdc / (R + j w L) at the leg's angle, and the star point's mean is the
    # legs' common mode, Vdc / 2, shared between the star resistor and R / 3.
    r_star = 10.0
    c = tv.Circuit()
    star = c.add_node("n")
    for k in range(3):
        leg, mid = c.add_node(f"a{k}"), c.add_node(f"m{k}")
        c.add_pwm_voltage_source(f"V{k}", leg, -1, VDC, 0.0, F_SWITCH, 0.5)
        c.set_pwm_duty_callback(f"V{k}", modulated_duty(2.0 * math.pi * k / 3.0))
        c.add_resistor(f"R{k}", leg, mid, R)
        c.add_inductor(f"L{k}", mid, star, L)
    c.add_resistor("Rn", star, -1, r_star)
    t, x = run(c, mode)
    names = c.signal_names()
    currents = [x[:, names.index(f"I(L{k})")] for k in range(3)]
    for k, current in enumerate(currents):
        expected = 0.5 * M * VDC / complex(R, W * L) * np.exp(-2j * math.pi * k / 3.0)
        assert_phasor(fourier(t, current)[1], expected)
    # The star point's voltage is r_star times the sum of the currents, which are states.
    star_mean = r_star * fourier(t, sum(currents))[0]
    assert star_mean == pytest.approx(0.5 * VDC * r_star / (r_star + R / 3.0), rel=5e-4)


@pytest.mark.parametrize("mode", MODES)
def test_modulated_source_drives_its_switch_at_its_edges(mode):
    # One leg: the source drives a switch from 100 V, a diode freewheels, the load is 10 Ohm
    # and 2 mH to ground, whose current never falls to 0: the leg's voltage is the switch's
    # state times Vdc, so the current's mean is Vdc / 2R and its fundamental the averaged one.
    c = tv.Circuit()
    dc, leg, mid, gate = c.add_node("dc"), c.add_node("a"), c.add_node("m"), c.add_node("g")
    c.add_voltage_source("Vdc", dc, -1, VDC)
    c.add_pwm_voltage_source("Vg", gate, -1, 10.0, 0.0, F_SWITCH, 0.5)
    c.set_pwm_duty_callback("Vg", modulated_duty(0.0))
    c.add_switch("S1", dc, leg, False, 1e6, 1e-9)
    c.add_diode("D1", -1, leg, 1e6, 1e-9)
    c.add_resistor("R1", leg, mid, R)
    c.add_inductor("L1", mid, -1, L)
    c.bind_switch_driver("Vg", "S1")
    t, x = run(c, mode)
    mean, fundamental = fourier(t, x[:, c.signal_names().index("I(L1)")])
    assert mean == pytest.approx(0.5 * VDC / R, rel=5e-4)
    assert_phasor(fundamental, 0.5 * M * VDC / complex(R, W * L))


def pwm_into_resistor(frequency, phase=0.0):
    c = tv.Circuit()
    node = c.add_node("a")
    params = tv.PWMParams()
    params.v_high, params.v_low, params.frequency, params.duty, params.phase = 5.0, 0.0, frequency, 0.5, phase
    c.add_pwm_voltage_source("P1", node, -1, params)
    c.add_resistor("R1", node, -1, 1e3)
    return c


SLOW_NETLIST = """schema: tarvex-v1
version: 1
components:
  - name: P1
    type: voltage_source
    nodes: [a, 0]
    waveform: {type: pwm, v_high: 5, v_low: 0, frequency: 1e-12, duty: 0.5}
  - {type: resistor, name: R1, nodes: [a, 0], value: 1k}
"""


def slow_from_netlist():
    parser = tv.YamlParser()
    circuit, _ = parser.load_string(SLOW_NETLIST)
    assert parser.errors == []
    return circuit


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("build", [lambda: pwm_into_resistor(1e-12), slow_from_netlist], ids=["API", "netlist"])
def test_a_very_slow_pwm_stays_high_through_the_run(mode, build):
    # At 1e-12 Hz and duty 0.5 the source is high for the first 5e11 s.
    t, x = run(build(), mode, stop=1e-3)
    assert t[-1] == pytest.approx(1e-3)
    assert np.allclose(x[1:, 0], 5.0, rtol=1e-12, atol=0.0)  # after the given start


# pi to 100 digits: a phase's remainder by 2 pi worked out in decimal arithmetic, apart from
# the engine's doubles and its library's sine.
PI = Decimal("3.141592653589793238462643383279502884197169399375105820974944592307816406286208998628034825342117068")


def remainder_by_two_pi(phase):
    with localcontext() as context:
        context.prec = 120
        return float(Decimal(phase) % (2 * PI)) % (2 * math.pi)


def phase_source(kind, phase):
    c = tv.Circuit()
    a = c.add_node("a")
    if kind == "sine":
        params = tv.SineParams()
        params.amplitude, params.frequency, params.phase = 10.0, 1e3, phase
        c.add_sine_voltage_source("V1", a, -1, params)
    else:
        params = tv.PWMParams()
        params.v_high, params.v_low, params.frequency, params.duty, params.phase = 10.0, 0.0, 1e3, 0.5, phase
        c.add_pwm_voltage_source("V1", a, -1, params)
    c.add_resistor("R1", a, -1, 1e3)
    return c


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", ["sine", "pwm"])
@pytest.mark.parametrize("phase", [1e17, 1e15, 1e12, -1e17, 3e3])
def test_a_phase_of_many_turns_is_its_remainder_by_two_pi(mode, kind, phase):
    # 1e17 rad is about 1.6e16 turns: added to the time's own phase it would swallow it, and
    # reduced by 2 pi rounded to a double it would be off by 2.4e-16 rad a turn, radians here.
    shift = remainder_by_two_pi(phase)
    t, x = run(phase_source(kind, phase), mode, stop=3e-3)
    t, v = t[1:], x[1:, 0]  # after the given start
    if kind == "sine":
        np.testing.assert_allclose(v, 10.0 * np.sin(2e3 * math.pi * t + shift), rtol=0, atol=1e-9)
        return
    # High for the first half of each period, the period shifted earlier by shift / 2 pi.
    position = (t + shift / (2.0 * math.pi) * 1e-3) % 1e-3
    clear = np.abs((position % 0.5e-3) - 0.25e-3) < 0.2e-3  # away from the edges
    assert np.all((v[clear] > 5.0) == (position[clear] < 0.5e-3))
    assert clear.sum() >= 10


@pytest.mark.parametrize("mode", MODES)
def test_a_duty_that_answers_differently_at_every_call_keeps_its_steps_bounded(mode):
    # 0 and 1 by turns, into an RC: each period's turn-off, once placed, settles the period's
    # levels, so the run steps as a PWM source would instead of chasing the answers down to
    # its smallest step.
    c = pwm_into_resistor(1e4)
    b = c.add_node("b")
    c.add_capacitor("C1", b, -1, 1e-6)
    c.add_resistor("R2", 0, b, 1e3)
    calls = []
    c.set_pwm_duty_callback("P1", lambda t: float(len(calls.append(t) or calls) % 2))
    t, _ = run(c, mode, stop=1e-3)
    assert len(t) < 200 * 10  # ten periods


def switched_resistor(driver):
    """5 V through a switch into 1 kOhm: V(a) shows the switch's state over each step."""
    parser = tv.YamlParser()
    circuit, _ = parser.load_string(f"""schema: tarvex-v1
version: 1
components:
  - {{type: voltage_source, name: Vin, nodes: [in, 0], value: 5}}
  - {{type: switch, name: S1, nodes: [in, a], g_on: 1k, g_off: 1n}}
  - {{type: resistor, name: R1, nodes: [a, 0], value: 1k}}
  - {driver}
""")
    assert parser.errors == []
    return circuit


def pulse_train(period):
    c = tv.Circuit()
    node = c.add_node("a")
    params = tv.PulseParams()
    params.v_pulse, params.t_rise, params.t_fall, params.t_width, params.period = 5.0, 0.0, 0.0, period / 2, period
    c.add_pulse_voltage_source("U1", node, -1, params)
    c.add_resistor("R1", node, -1, 1e3)
    return c


@pytest.mark.parametrize("build, name, settings, feasible", [
    # Edges closer than the smallest step the run may take (and, here, than the rounding of
    # its times): only a run that does not step onto edges takes it.
    (lambda: pwm_into_resistor(1e13), "P1", {"tstop": 1e-7, "dt": 1e-9},
     {"enable_events": False, "step_mode": tv.StepMode.Fixed}),
    (lambda: pulse_train(1e-13), "U1", {"tstop": 1e-7, "dt": 1e-9}, {"enable_events": False}),
    (lambda: switched_resistor("{type: pwm_generator, name: PWM1, nodes: [a], frequency: 10T, duty: 0.5, target: S1}"),
     "PWM1", {"tstop": 1e-7, "dt": 1e-9}, {"enable_events": False}),
], ids=["PWM above the step floor", "pulses above the step floor", "generator above the step floor"])
def test_a_source_the_run_cannot_follow_is_refused_by_name(build, name, settings, feasible):
    c = build()
    options = tv.SimulationOptions()
    for key, value in settings.items():
        setattr(options, key, value)
    result = tv.Simulator(c, options).run_transient(np.zeros(c.system_size()))
    assert not result.success
    assert result.message.startswith(f"Source '{name}' has edges ")
    assert result.message.endswith("they cannot be followed")
    assert result.diagnostic == tv.SimulationDiagnosticCode.InvalidTimestep
    assert len(result.time) == 0
    # The circuit is untouched: with options that can follow the source it runs.
    for key, value in feasible.items():
        setattr(options, key, value)
    result = tv.Simulator(c, options).run_transient(np.zeros(c.system_size()))
    assert result.success, result.message


def square_wave_into_rl(kind):
    """300 V for the first half of each 50 us period, 0 V for the second, into 4 Ohm and 3 mH."""
    c = tv.Circuit()
    a, m = c.add_node("a"), c.add_node("m")
    if kind == "pwm":
        c.add_pwm_voltage_source("U1", a, -1, 300.0, 0.0, 20e3, 0.5)
    else:
        params = tv.PulseParams()
        params.v_pulse, params.t_rise, params.t_fall, params.t_width, params.period = 300.0, 0.0, 0.0, 25e-6, 50e-6
        c.add_pulse_voltage_source("U1", a, -1, params)
    c.add_resistor("R1", a, m, 4.0)
    c.add_inductor("L1", m, -1, 3e-3)
    return c


def square_wave_current(stop):
    """The exact current of square_wave_into_rl from rest: an exponential per half period."""
    tau, i, t, k = 3e-3 / 4.0, 0.0, 0.0, 0
    while t < stop:
        for end, volts in ((k * 50e-6 + 25e-6, 300.0), ((k + 1) * 50e-6, 0.0)):
            end = min(end, stop)
            if end > t:
                i = volts / 4.0 + (i - volts / 4.0) * math.exp(-(end - t) / tau)
                t = end
        k += 1
    return i


@pytest.mark.parametrize("kind", ["pwm", "pulse"])
@pytest.mark.parametrize("stop", [0.3e-3, 0.6e-3, 2.1e-3, 13e-3])
def test_a_run_that_stops_on_an_edge_integrates_its_last_step_before_the_edge(kind, stop):
    # Each stop is a whole number of periods; formed from periods, the edge there lies a
    # rounding past the stop for some of them. The last step still integrates the level
    # before the edge, so the run completes with the current of the exact solution.
    c = square_wave_into_rl(kind)
    options = tv.SimulationOptions()
    options.tstop = stop
    result = tv.Simulator(c, options).run_transient(np.zeros(c.system_size()))
    assert result.success, result.message
    assert result.time[-1] == pytest.approx(stop, rel=1e-12)
    current = result.states[-1][c.signal_names().index("I(L1)")]
    assert current == pytest.approx(square_wave_current(stop), rel=1e-5)


@pytest.mark.parametrize("driver, turn_on, width", [
    # Triangle carrier shifted a quarter period earlier: on while it lies below 0.4, from
    # (1 - 0.2) T + 1 us to 0.2 T of the next period, less the shift.
    ("{type: pwm_generator, name: G1, nodes: [a], frequency: 100k, duty: 0.4, target: S1,"
     " params: {dead_time: 1u, phase: 1.5707963267948966}}", 6.5e-6, 3e-6),
    # High for 0.4 T less the dead time from the start of each period, less the shift.
    ("{type: voltage_source, name: P1, nodes: [g, 0], target: S1, waveform: {type: pwm,"
     " v_high: 1, frequency: 100k, duty: 0.4, dead_time: 1u, phase: 1.5707963267948966}}", 7.5e-6, 3e-6),
], ids=["generator", "PWM source"])
def test_steps_at_their_ceiling_switch_on_every_edge(driver, turn_on, width):
    # 10 us periods and 1 us steps, the ceiling a switched circuit gets: a step that ended a
    # rounding short of an edge left the edge to the next one, which ran its whole length in
    # the old state.
    c = switched_resistor(driver)
    options = tv.SimulationOptions()
    options.tstop = 2e-4
    result = tv.Simulator(c, options).run_transient(np.zeros(c.system_size()))
    assert result.success, result.message
    t, v = np.array(result.time), np.array(result.states)[:, c.signal_names().index("V(a)")]
    middle = 0.5 * (t[1:] + t[:-1])
    expected_on = (middle - turn_on) % 1e-5 < width
    wrong = np.diff(t)[(v[1:] > 2.5) != expected_on].sum()
    assert wrong < 1e-12
