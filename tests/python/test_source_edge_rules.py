"""Every transient entry point follows a circuit's source edges by the same rules: steps no
shorter than the run's floor, a cut at each edge, and a source whose edges lie closer
together than the shortest step refused before the run."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import pwm_charge

TAU = 1e-3  # 1 kOhm and 1 uF
T_STOP = 1e-3


def zero_width_pulse_rc(period):
    c = tv.Circuit()
    a, b = c.add_node("a"), c.add_node("b")
    pulse = tv.PulseParams()
    pulse.v_pulse, pulse.t_rise, pulse.t_fall, pulse.t_width, pulse.period = 5.0, 0.0, 0.0, 0.0, period
    c.add_pulse_voltage_source("P1", a, -1, pulse)
    c.add_resistor("R1", a, b, 1e3)
    c.add_capacitor("C1", b, -1, 1e-6)
    return c


def exact_pwm_rc(frequency, periods):
    """The capacitor voltage after whole periods of a 50 % PWM from rest: exponential towards
    5 V while high, towards 0 V while low."""
    decay = math.exp(-0.5 / frequency / TAU)
    v = 0.0
    for _ in range(periods):
        v = 5.0 + (v - 5.0) * decay
        v = v * decay
    return v


def shared(c, dt):
    rows = 2 * int(T_STOP / dt) + 2
    status = np.zeros(3, dtype=np.int64)
    times, states = np.zeros(rows), np.zeros((rows, c.system_size()))
    success, message = tv.run_transient_shared(c, 0.0, T_STOP, dt, np.zeros(c.system_size()), time_buffer=times,
                                               states_buffer=states, status_buffer=status)
    n = int(status[0])
    return list(times[:n]), list(states[:n]), success, message, status.tolist()


def simulator(c, dt, fixed):
    options = tv.SimulationOptions()
    options.tstop, options.dt = T_STOP, dt
    if fixed:
        options.step_mode = tv.StepMode.Fixed
    r = tv.Simulator(c, options).run_transient(np.zeros(c.system_size()))
    return list(r.time), list(r.states), r.success, r.message, None


# Each entry point's call on a circuit at a nominal step, giving (times, states, success,
# message, shared-buffer status).
ENTRIES = {
    "run_transient": lambda c, dt: (*tv.run_transient(c, 0.0, T_STOP, dt, np.zeros(c.system_size())), None),
    "run_transient_streaming":
        lambda c, dt: (*tv.run_transient_streaming(c, 0.0, T_STOP, dt, np.zeros(c.system_size())), None),
    "run_transient_shared": shared,
    "Simulator, fixed": lambda c, dt: simulator(c, dt, True),
}

DT = 1e-5
# The shortest step each entry point takes at DT: 1 % of dt for the variable-step module-level
# runs, a thousandth of the macro step on the simulator's fixed grid, which the shared-buffer
# run is.
SHORTEST = {"run_transient": "1e-07", "run_transient_streaming": "1e-07", "run_transient_shared": "1e-08",
            "Simulator, fixed": "1e-08"}

# (circuit, PWM frequency of the exact answer, spacing of its edges as the refusals write it).
CASES = [
    ("1 THz zero-width pulse", lambda: zero_width_pulse_rc(1e-12), None, "1e-12"),
    ("1e12 Hz PWM", lambda: pwm_charge(1e12), None, "5e-13"),
    ("5 MHz PWM, edges one module floor apart", lambda: pwm_charge(5e6), 5e6, "1e-07"),
    ("1 MHz PWM, ten periods in every step", lambda: pwm_charge(1e6), 1e6, "5e-07"),
]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("name, make, frequency, spacing", CASES, ids=[c[0] for c in CASES])
def test_every_entry_point_follows_or_refuses_fast_source_edges(entry, name, make, frequency, spacing):
    c = make()
    times, states, success, message, status = ENTRIES[entry](c, DT)
    if float(spacing) > 1.01 * float(SHORTEST[entry]):
        assert success, message
        assert times[-1] == pytest.approx(T_STOP, rel=1e-12)
        # Every edge followed: within the trapezoidal rule's error of the exact piecewise
        # exponential. A source seen only at the step ends would give 3.16 V.
        assert states[-1][1] == pytest.approx(exact_pwm_rc(frequency, round(T_STOP * frequency)), rel=1e-3)
        return
    assert not success and times == [] and states == []
    assert message == (f"Source 'P1' has edges {spacing} s apart, too close for the shortest step this run can "
                       f"take ({SHORTEST[entry]} s): they cannot be followed")
    if status is not None:
        assert status == [0, 2, 5]
    # Refused before the run touched the circuit: it is free, at its own time and step.
    assert c.current_time() == 0.0 and c.timestep() == 1e-6
    c.add_resistor("R2", 1, -1, 1e3)
    assert tv.solve_dc(c).success


@pytest.mark.parametrize("entry", ["run_transient", "run_transient_streaming"])
def test_a_duty_that_never_settles_keeps_the_steps_at_the_floor(entry):
    # The duty alternates between 0 and 1 at every call: the error control can never be met,
    # and the steps shrink to the run's floor of 1 % of dt, not below.
    c = pwm_charge(1e4)
    calls = []
    c.set_pwm_duty_callback("P1", lambda t: float(len(calls.append(t) or calls) % 2))
    dt = 1e-6
    times, states, success, message, _ = ENTRIES[entry](c, dt)
    assert success, message
    floor = 0.01 * dt
    steps = np.diff(times)
    # A sample a restart's micro steps (a thousandth of the floor each) after an edge's own
    # holds the state just after that edge; no step ends there.
    steps = steps[steps > 2e-3 * floor * (1 + 1e-6)]
    assert times[-1] == T_STOP and steps[:-1].min() >= floor * (1 - 1e-9)
    assert len(steps) <= T_STOP / floor
    c.clear_pwm_duty_callback("P1")
    assert ENTRIES[entry](c, dt)[2]


SQUARE_F, SQUARE_TAU = 1e4, 1e-5  # 10 V, 10 kHz, 50 % into 1 kOhm and 10 nF


def square_rc_pair(lead):
    """Two 10 V 10 kHz PWM sources, each into 1 kOhm + 10 nF from rest: A's edges at k * 50 us,
    B's the same edges lead earlier (after, for a negative lead)."""
    c = tv.Circuit()
    for name, phase in (("A", 0.0), ("B", (2.0 * math.pi * SQUARE_F * lead) % (2.0 * math.pi))):
        p, o = c.add_node(f"p{name}"), c.add_node(f"o{name}")
        params = tv.PWMParams()
        params.v_high, params.v_low, params.frequency, params.duty, params.phase = 10.0, 0.0, SQUARE_F, 0.5, phase
        c.add_pwm_voltage_source(f"P{name}", p, -1, params)
        c.add_resistor(f"R{name}", p, o, 1e3)
        c.add_capacitor(f"C{name}", o, -1, 10e-9)
    return c


def exact_square_rc(t, lead, stop):
    """The capacitor voltage of a 10 V square wave whose edges lie at k * 50 us - lead."""
    half = 0.5 / SQUARE_F
    level = lambda x: 10.0 if ((x + lead) % (2.0 * half)) < half else 0.0
    edges = [0.0] + [k * half - lead for k in range(1, int(stop / half) + 2) if k * half - lead > 0.0]
    v = [0.0]
    for a, b in zip(edges[:-1], edges[1:]):
        u = level(0.5 * (a + b))
        v.append(u + (v[-1] - u) * math.exp(-(b - a) / SQUARE_TAU))
    edges, v = np.array(edges), np.array(v)
    k = np.searchsorted(edges, t, side="right") - 1
    u = np.array([level(0.5 * (edges[i] + edges[i + 1])) for i in k])
    return u + (v[k] - u) * np.exp(-(t - edges[k]) / SQUARE_TAU)


# Two sources whose edges lie 1e-15 to 1e-9 s apart, one of them on the grid points of a
# fixed run: each edge acts at its own instant (within the run's resolution, 1e-15 s here),
# so each RC is as accurate as a lone source's: the trapezoidal rule's 3e-3 V at 1 us steps
# from rest, 1.4e-3 V on variable steps (its tolerance: 1e-3 V and 1e-3 of its 10 V). An edge closer to a grid point
# than the fixed run's shortest piece once acted at the grid point with the level after it,
# half a step early (0.28 V); on variable steps an edge 1e-13 s after another was stepped
# over (0.24 V).
@pytest.mark.parametrize("lead", [1e-15, 1e-13, 1e-12, 1e-11, 1e-9, -1e-13, -1e-11])
@pytest.mark.parametrize("mode, tolerance", [
    ({}, 2e-3),
    ({"step_mode": tv.StepMode.Fixed, "dt": 1e-6}, 4e-3),
    ({"step_mode": tv.StepMode.Fixed, "dt": 1e-6, "dt_min": 1e-9}, 4e-3),
], ids=["variable", "fixed 1 us", "fixed 1 us, dt_min 1 ns"])
def test_edges_close_to_each_other_or_to_a_grid_point_act_at_their_own_instants(lead, mode, tolerance):
    stop = 1e-3
    c = square_rc_pair(lead)
    options = tv.SimulationOptions()
    options.tstop = stop
    for name, value in mode.items():
        setattr(options, name, value)
    result = tv.Simulator(c, options).run_transient(np.zeros(c.system_size()))
    assert result.success, result.message
    t, states = np.array(result.time), np.array(result.states)
    assert t[-1] == pytest.approx(stop, rel=1e-12)
    names = c.signal_names()
    for name, shift in (("A", 0.0), ("B", lead)):
        v = states[:, names.index(f"V(o{name})")]
        assert np.abs(v - exact_square_rc(t, shift, stop)).max() <= tolerance, name
    if "step_mode" not in mode:
        # Each edge of each source is a step's end.
        half = 0.5 / SQUARE_F
        for k in range(1, 20):
            for shift in (0.0, lead):
                assert np.abs(t - (k * half - shift)).min() <= 2e-15, (k, shift)
