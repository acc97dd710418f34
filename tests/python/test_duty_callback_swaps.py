"""A duty callback may replace or clear itself while it runs: the running call finishes on
the callable it started with, and what replaced it answers from the next reading on."""

import math
import threading

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import RC_C, RC_R, RC_V, pwm_charge

FREQUENCY = 1e3
PERIODS = 5
T_STOP = PERIODS / FREQUENCY
DT = 1e-5


def charge_after_periods(duty, periods):
    """V(out) of pwm_charge at the end of a whole number of periods from 0 V: the exact
    exponentials of each on and off stretch, one after the other."""
    tau, period = RC_R * RC_C, 1.0 / FREQUENCY
    v = 0.0
    for _ in range(periods):
        v = RC_V + (v - RC_V) * math.exp(-duty * period / tau)
        v = v * math.exp(-(1.0 - duty) * period / tau)
    return v


EXPECTED = charge_after_periods(0.5, PERIODS)


def shared_run(c):
    rows = int(T_STOP / DT) + 2
    times, states = np.zeros(rows), np.zeros((rows, 3))
    status = np.zeros(3, dtype=np.int64)
    success, message = tv.run_transient_shared(c, 0.0, T_STOP, DT, np.zeros(3), time_buffer=times,
                                               states_buffer=states, status_buffer=status)
    return success, message, times[status[0] - 1], states[status[0] - 1, 1]


def simulator_run(c):
    options = tv.SimulationOptions()
    options.tstop, options.dt, options.step_mode = T_STOP, DT, tv.StepMode.Fixed
    r = tv.Simulator(c, options).run_transient(np.zeros(3))
    return r.success, r.message, r.time[-1], r.states[-1][1]


def tuple_run(run):
    def call(c):
        times, states, success, message = run(c)
        return success, message, times[-1], states[-1][1]
    return call


# Every way a run asks for the duty, each giving (success, message, last time, last V(out)).
RUNS = {
    "Simulator.run_transient": simulator_run,
    "run_transient": tuple_run(lambda c: tv.run_transient(c, 0.0, T_STOP, DT, np.zeros(3))),
    "run_transient_streaming": tuple_run(lambda c: tv.run_transient_streaming(c, 0.0, T_STOP, DT, np.zeros(3))),
    "run_transient_shared": shared_run,
}

# What a callback does to its own source; each leaves the duty at 0.5, the source's own.
SWAPS = {
    "clear_pwm_duty_callback": lambda c, own: c.clear_pwm_duty_callback("P1"),
    "set_pwm_duty_callback(other)": lambda c, own: c.set_pwm_duty_callback("P1", lambda t: 0.5),
    "set_pwm_duty": lambda c, own: c.set_pwm_duty("P1", 0.5),
    "set_pwm_duty_callback(itself)": lambda c, own: c.set_pwm_duty_callback("P1", own),
}


@pytest.mark.parametrize("swap", SWAPS)
@pytest.mark.parametrize("run", RUNS)
def test_a_callback_that_replaces_itself_runs_to_the_end(run, swap):
    c = pwm_charge(FREQUENCY)
    calls = []

    def duty(t):
        calls.append(t)
        SWAPS[swap](c, duty)
        return 0.5

    c.set_pwm_duty_callback("P1", duty)
    success, message, t_end, v_out = RUNS[run](c)
    assert success, message
    assert t_end == pytest.approx(T_STOP, rel=1e-12)
    assert v_out == pytest.approx(EXPECTED, rel=2e-3)
    # Replaced by something else, it was asked once; re-installed, at every reading.
    assert len(calls) == 1 if swap != "set_pwm_duty_callback(itself)" else len(calls) > PERIODS

    # The circuit runs on as a fresh one does.
    c.set_pwm_duty_callback("P1", lambda t: 0.5)
    success, message, _, v_again = RUNS[run](c)
    assert success and v_again == pytest.approx(EXPECTED, rel=2e-3)


@pytest.mark.parametrize("run", RUNS)
def test_a_callback_that_replaces_itself_and_answers_no_number_names_its_source(run):
    c = pwm_charge(FREQUENCY)

    def duty(t):
        c.clear_pwm_duty_callback("P1")
        return "half"

    c.set_pwm_duty_callback("P1", duty)
    with pytest.raises(RuntimeError, match=r"the duty callback of PWM source 'P1' at t="):
        RUNS[run](c)
    success, message, _, v_out = RUNS[run](c)  # the callback cleared itself: the fixed duty
    assert success and v_out == pytest.approx(EXPECTED, rel=2e-3)


STANDALONE_SWAPS = {
    "clear_duty_callback": (lambda p: p.clear_duty_callback(), 0.5),
    "set_duty": (lambda p: p.set_duty(0.25), 0.25),
    "set_duty_callback": (lambda p: p.set_duty_callback(lambda t: 0.75), 0.75),
}


@pytest.mark.parametrize("swap", STANDALONE_SWAPS)
def test_a_standalone_source_asks_the_replacement_at_the_next_reading(swap):
    change, next_duty = STANDALONE_SWAPS[swap]
    params = tv.PWMParams()
    params.duty = 0.5
    p = tv.PWMVoltageSource(params, "P")
    calls = []

    def duty(t):
        calls.append(t)
        change(p)
        return 0.9

    p.set_duty_callback(duty)
    assert p.duty_at(1e-3) == 0.9
    # Same time, but the answer came from the callable that is gone.
    assert p.duty_at(1e-3) == next_duty
    assert calls == [1e-3]


def test_another_thread_may_replace_a_standalone_callback_while_it_runs():
    params = tv.PWMParams()
    p = tv.PWMVoltageSource(params, "P")
    entered, release = threading.Event(), threading.Event()

    def duty(t):
        entered.set()
        release.wait(timeout=30)  # gives up the interpreter lock meanwhile
        return 0.9

    def swap():
        assert entered.wait(timeout=30)
        p.set_duty_callback(lambda t: 0.25)
        release.set()

    p.set_duty_callback(duty)
    swapper = threading.Thread(target=swap)
    swapper.start()
    try:
        assert p.duty_at(2e-3) == 0.9
    finally:
        release.set()
        swapper.join()
    assert p.duty_at(2e-3) == 0.25
