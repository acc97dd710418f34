"""Runs that start far from t = 0: a step the time axis cannot hold there is refused before the
run by every entry point; one it can hold gives the waveform a run from zero gives, at the
times the run stores; sources switch and sampled blocks sample where they belong."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import rc_charge
from piecewise_network import Network
from test_pwm_generator import MODES, PERIOD, closed_loop_reference, load

R, C, V = 1e3, 100e-9, 10.0
TAU = R * C


def rc():
    """10 V charging 100 nF through 1 kOhm from 0 V: v(t) = 10 (1 - exp(-t / 100 us)) at "out"."""
    return rc_charge(V, R, C)


def charge(elapsed):
    return V * (1.0 - np.exp(-elapsed / TAU))


def simulator_run(t_start, dt, mode, from_dc=False):
    options = tv.SimulationOptions()
    options.tstart, options.tstop, options.dt, options.step_mode = t_start, t_start + 50e-6, dt, mode
    simulator = tv.Simulator(rc(), options)
    result = simulator.run_transient() if from_dc else simulator.run_transient(np.zeros(3))
    return np.array(result.time), np.array([np.asarray(s) for s in result.states]), result.success, result.message


def module_run(function):
    def run(t_start, dt):
        times, states, success, message = function(rc(), t_start, t_start + 50e-6, dt, np.zeros(3))
        return np.array(times), np.array([np.asarray(s) for s in states]), success, message
    return run


def shared_run(t_start, dt):
    rows = 1000
    time, states, status = np.zeros(rows), np.zeros((rows, 3)), np.zeros(3, dtype=np.int64)
    success, message = tv.run_transient_shared(rc(), t_start, t_start + 50e-6, dt, np.zeros(3), time_buffer=time,
                                               states_buffer=states, status_buffer=status)
    return time[:status[0]], states[:status[0]], success, message


ENTRY_POINTS = {
    "Simulator, fixed steps": lambda t0, dt: simulator_run(t0, dt, tv.StepMode.Fixed),
    "Simulator, variable steps": lambda t0, dt: simulator_run(t0, dt, tv.StepMode.Variable),
    "Simulator from the DC point": lambda t0, dt: simulator_run(t0, dt, tv.StepMode.Fixed, from_dc=True),
    "run_transient": module_run(tv.run_transient),
    "run_transient_streaming": module_run(tv.run_transient_streaming),
    "run_transient_shared": shared_run,
}


# (tstart, dt, the axis' unit there as the message writes it). At 1e7 s the doubles lie
# 1.86 ns apart: a 1 ns step would be stored as 0 or 1.86 ns, and the run once ended at
# 2.35 V instead of 3.93 V, reporting success.
@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("t_start, dt, unit", [(1e7, 1e-9, "1.86265e-09"), (1e6, 1e-9, "1.16415e-10"),
                                               (-2e6, 2e-8, "2.32831e-10")])
def test_a_step_the_time_axis_cannot_hold_is_refused_before_the_run(entry, t_start, dt, unit):
    times, states, success, message = ENTRY_POINTS[entry](t_start, dt)
    assert not success and len(times) == 0 and len(states) == 0
    assert message.startswith(f"Timestep dt={dt:g} s is too short for the run from tstart={t_start:g} s")
    assert f"times that large are held only to {unit} s" in message


# Far from zero a run counts an edge as reached within 1e-12 of its largest |t|, 1 us at
# 1e6 s: edges closer than that are refused naming that limit, where the refusal once named
# "the shortest step this run can take". Near zero the step floor is the limit, and named.
@pytest.mark.parametrize("entry", ["Simulator, variable steps", "run_transient", "run_transient_streaming"])
@pytest.mark.parametrize("t_start, limit", [
    (1e6, "the edge tolerance at t = 1e+06 s (1e-06 s)"),
    (0.0, None),
])
def test_edges_closer_than_the_edge_tolerance_far_from_zero_are_refused_naming_it(entry, t_start, limit):
    def pwm_rc():
        c = rc()
        c.add_pwm_voltage_source("P1", c.add_node("g"), -1, 1.0, 0.0, 1e5, 0.05)   # on for 0.5 us
        c.add_resistor("Rg", c.get_node("g"), -1, 1e3)
        return c

    if entry.startswith("Simulator"):
        o = tv.SimulationOptions()
        o.tstart, o.tstop, o.dt = t_start, t_start + 50e-6, 1e-7
        result = tv.Simulator(pwm_rc(), o).run_transient(np.zeros(5))
        success, message = result.success, result.message
    else:
        success, message = getattr(tv, entry)(pwm_rc(), t_start, t_start + 50e-6, 1e-7, np.zeros(5))[2:]
    if limit is None:
        assert success, message
    else:
        assert not success
        assert message == f"Source 'P1' has edges 5e-07 s apart, too close for {limit}: they cannot be followed"


# Fixed trapezoidal steps of 300 ns from 1e7 s, where the axis holds 161 units a step: each
# step integrates over the step the run stores, so every sample sits on the closed form at
# its own time as closely as the method does from t = 0 (about 7e-7 of the value).
@pytest.mark.parametrize("t_start", [0.0, 1e7, -1e7, 3.3e6])
def test_a_fixed_run_far_from_zero_follows_the_closed_form_at_its_stored_times(t_start):
    times, states, success, message = simulator_run(t_start, 300e-9, tv.StepMode.Fixed)
    assert success, message
    assert len(times) == 168 and times[-1] == t_start + 50e-6
    elapsed = times - t_start  # exact: both are doubles of one binade
    exact = charge(elapsed)
    np.testing.assert_allclose(states[1:, 1], exact[1:], rtol=1e-6, atol=0)


# Every entry point gives from 1e7 s the answer it gives from 0: what the steps integrate
# does not depend on where the time axis starts. The variable-step runs hold their error
# tolerances (within about 1e-4 V here), the fixed ones the method's own accuracy (the
# shared run's TR-BDF2 starts with a damped step, 2e-5 V). From 1e7 s the module-level run
# once ended 0.6 V low, and the variable run failed.
@pytest.mark.parametrize("entry, tolerance", [
    ("Simulator, fixed steps", 1e-5), ("Simulator, variable steps", 5e-4), ("run_transient", 5e-4),
    ("run_transient_streaming", 5e-4), ("run_transient_shared", 5e-5)])
def test_every_entry_point_runs_far_from_zero_as_from_zero(entry, tolerance):
    for t_start in (0.0, 1e7):
        times, states, success, message = ENTRY_POINTS[entry](t_start, 300e-9)
        assert success, message
        assert times[-1] == t_start + 50e-6
        np.testing.assert_allclose(states[:, 1], charge(times - t_start), rtol=0, atol=tolerance)


def add_pwm(c, node, frequency, duty, t_start):
    c.add_pwm_voltage_source("P1", node, -1, V, 0.0, frequency, duty)


def add_pulse(c, node, frequency, duty, t_start):
    p = tv.PulseParams()
    p.v_initial, p.v_pulse, p.t_delay, p.t_rise, p.t_fall = 0.0, V, t_start, 0.0, 0.0
    p.t_width, p.period = duty / frequency, 1.0 / frequency
    c.add_pulse_voltage_source("P1", node, -1, p)


# A PWM source at 10 kHz, duty 0.3, into the RC, from t0 with f * t0 whole (or a pulse train
# of the same timing that starts at t0): the output is the exact piecewise charge and discharge, from 1e6 s as from 0 s. An edge a
# microsecond off its place, or a step that ends on an edge but reads the level after it,
# leaves it several percent off (it did, at 1e6 s).
@pytest.mark.parametrize("add_source", [add_pwm, add_pulse])
@pytest.mark.parametrize("mode, dt", [(tv.StepMode.Fixed, 1e-6), (tv.StepMode.Fixed, 7e-7),
                                      (tv.StepMode.Variable, 1e-6)])
@pytest.mark.parametrize("t_start", [0.0, -1000.0, 1e6])
def test_source_edges_far_from_zero_fall_where_they_belong(add_source, mode, dt, t_start):
    frequency, duty = 10e3, 0.3
    c = tv.Circuit()
    a, b = c.add_node("a"), c.add_node("b")
    add_source(c, a, frequency, duty, t_start)
    c.add_resistor("R1", a, b, R)
    c.add_capacitor("C1", b, -1, C)
    options = tv.SimulationOptions()
    options.tstart, options.tstop, options.dt, options.step_mode = t_start, t_start + 1e-3, dt, mode
    result = tv.Simulator(c, options).run_transient(np.zeros(3))
    assert result.success, result.message
    elapsed = np.array(result.time) - t_start
    v = np.array([s[1] for s in result.states])

    def exact(t):
        period = 1.0 / frequency
        whole, within = divmod(t, period)
        # The level at each period's start after n periods from rest.
        on, off = math.exp(-duty * period / TAU), math.exp(-(1.0 - duty) * period / TAU)
        gain = on * off
        start = V * (1.0 - on) * off * (1.0 - gain ** whole) / (1.0 - gain)
        if within < duty * period:
            return V + (start - V) * math.exp(-within / TAU)
        top = V + (start - V) * on
        return top * math.exp(-(within - duty * period) / TAU)

    # The capacitor's voltage is continuous at the edges. The trapezoidal rule at these
    # steps is within 2e-5 V of it from 0 s, the variable steps within 2e-4 V.
    tolerance = 5e-5 if mode == tv.StepMode.Fixed else 5e-4
    np.testing.assert_allclose(v, [exact(t) for t in elapsed], rtol=0, atol=tolerance)


P = 10e-6


def sampled_circuit(kind):
    """A 1 kHz, 1 V sine read by a sample_hold or a PI controller (kp 1, ki 0) sampled every
    10 us: each instant's sample is held until the next."""
    c = tv.Circuit()
    a, ctl = c.add_node("a"), c.add_node("ctl")
    c.add_sine_voltage_source("V1", a, -1, 1.0, 1e3)
    c.add_resistor("R1", a, -1, 1e3)
    c.add_resistor("R2", ctl, -1, 1e3)
    if kind == "sample_hold":
        c.add_virtual_component("sample_hold", "B", [a, -1], {"sample_period": P})
    else:
        c.add_virtual_component("pi_controller", "B", [a, -1, ctl], {"kp": 1.0, "ki": 0.0})
    return c


# From t0 with 1 kHz * t0 whole, the sine reads sin(2 pi 1 kHz (t - t0)). Instant k is
# t0 + k P: sampled a step late, a held value is off by up to 6e-3 V a microsecond (a period
# late, 6e-2 V); both happened at -1000 s and 1e6 s.
@pytest.mark.parametrize("kind", ["sample_hold", "pi_controller"])
@pytest.mark.parametrize("mode, dt", [(tv.StepMode.Variable, 1e-6), (tv.StepMode.Fixed, 1e-6),
                                      (tv.StepMode.Fixed, 3e-7)])
@pytest.mark.parametrize("t_start", [0.0, -1000.0, 1e6])
def test_sampled_blocks_far_from_zero_read_at_their_instants(kind, mode, dt, t_start):
    options = tv.SimulationOptions()
    options.tstart, options.tstop, options.dt, options.step_mode = t_start, t_start + 3e-3, dt, mode
    if kind == "pi_controller":
        options.control_mode = tv.ControlUpdateMode.Discrete
        options.control_sample_time = P
    result = tv.Simulator(sampled_circuit(kind), options).run_transient(np.zeros(3))
    assert result.success, result.message
    elapsed = np.array(result.time) - t_start
    held = np.array(result.virtual_channels["B"])
    # The instant a sample stands for, to within a few roundings of the axis (a step may end
    # just short of an instant, and the next one on it).
    instants = np.floor((elapsed + 1e-9 * P + 4.0 * np.spacing(abs(t_start))) / P) * P
    # The sine's own value at 1e6 s carries the rounding of the stored times (1e-10 s).
    np.testing.assert_allclose(held, np.sin(2.0 * math.pi * 1e3 * instants), rtol=0, atol=1e-5)


CLOSED_LOOP = ("  - {type: voltage_source, name: Vref, nodes: [ref, 0], value: 20}\n"
               "  - {type: pi_controller, name: PI1, nodes: [ref, out, ctl], kp: 0.01, ki: 20, output_min: 0,"
               " output_max: 1}\n"
               "  - {type: pwm_generator, name: PWM1, nodes: [ctl], frequency: 100k, duty_from_channel: PI1,"
               " target: S1}\n")


# A buck whose pwm_generator follows a PI controller, from 1e6 s as from 0 s, against the exact
# piecewise-linear loop: within 2e-5 of it, as from 0 s. A step asked at the floor and stored a
# rounding longer must still count as at the floor, and a turn-off a few units of the axis past
# a grid point must fall in one step's window or the next's, not between them (it switched a
# step late, and the loop ran 0.3 % off).
@pytest.mark.parametrize("mode", MODES)
def test_a_closed_loop_far_from_zero_follows_the_exact_loop(mode):
    circuit, options = load(CLOSED_LOOP, 3e-3, **MODES[mode])
    options.tstart, options.tstop = 1e6, 1e6 + 3e-3
    result = tv.Simulator(circuit, options).run_transient()
    assert result.success, result.message
    t = np.array(result.time) - 1e6
    out = np.array(result.states)[:, circuit.signal_names().index("V(out)")]
    reference = closed_loop_reference(300)
    for periods in (100, 150, 200, 250, 300):
        assert np.interp(periods * PERIOD, t, out) == pytest.approx(reference[periods], rel=1e-4)


def rectifier(c):
    """10 V at 1 kHz through a diode into 1 uF || 1 kOhm at "c"."""
    s, out = c.add_node("s"), c.add_node("c")
    sine = tv.SineParams()
    sine.amplitude, sine.frequency = 10.0, 1e3
    c.add_sine_voltage_source("Vs", s, -1, sine)
    c.add_diode("D1", s, out)
    c.add_capacitor("C1", out, -1, 1e-6)
    c.add_resistor("R1", out, -1, 1e3)


def diode_step(c):
    """10 V through a diode into 1 uF at "c": charged within nanoseconds."""
    s, out = c.add_node("s"), c.add_node("c")
    c.add_voltage_source("V1", s, -1, 10.0)
    c.add_diode("D1", s, out)
    c.add_capacitor("C1", out, -1, 1e-6)


def exact_rectifier(elapsed):
    network = Network()
    network.source("s", "0", amplitude=10.0, frequency=1e3)
    network.diode("s", "c")
    network.capacitor("c", "0", 1e-6)
    network.resistor("c", "0", 1e3)
    return network.solve(0.0, 2e-3, chunk=1e-6).at(elapsed)[:, 0]


# A diode circuit on variable steps at default options, from rest, far from zero: its steps
# shrink at the diode's commutations, once below what the time axis holds there (a 4e-12 s
# step at 1e5 s, where the axis holds 1.5e-11 s), and the run was refused for a step that
# "does not advance time". Its floor is now never below the axis' unit at the run's times. At
# whole milliseconds the sine starts as it does at 0, so each run gives the run from zero.
@pytest.mark.parametrize("t_start", [0.0, 1e5, 1e6, -1e6])
@pytest.mark.parametrize("build, span, exact, tolerance", [
    (rectifier, 2e-3, exact_rectifier, 2e-3),
    (diode_step, 50e-6, lambda elapsed: 10.0 * (1.0 - np.exp(-elapsed / 1e-9)), 1e-6),
], ids=["half-wave rectifier", "diode step"])
def test_a_diode_circuit_on_variable_steps_runs_far_from_zero_as_from_zero(t_start, build, span, exact, tolerance):
    c = tv.Circuit()
    build(c)
    options = tv.SimulationOptions()
    options.tstart, options.tstop = t_start, t_start + span
    result = tv.Simulator(c, options).run_transient(np.zeros(c.system_size()))
    assert result.success, result.message
    times = np.array(result.time)
    assert times[-1] == t_start + span
    v = np.array(result.states)[:, c.signal_names().index("V(c)")]
    elapsed = times - t_start
    settled = elapsed >= 20e-9  # after the diode step's first nanoseconds, which its floor spans far out
    np.testing.assert_allclose(v[settled], exact(elapsed[settled]), rtol=0, atol=tolerance)
