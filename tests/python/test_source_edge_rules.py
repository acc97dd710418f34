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
    steps = steps[steps > 2e-3 * floor * (1 + 1e-9)]
    assert times[-1] == T_STOP and steps[:-1].min() >= floor * (1 - 1e-9)
    assert len(steps) <= T_STOP / floor
    c.clear_pwm_duty_callback("P1")
    assert ENTRIES[entry](c, dt)[2]
