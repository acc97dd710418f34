"""Runs that keep the interpreter lock still answer Ctrl-C, and leave the circuit usable."""

import signal

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import RC_V, rc_charge

LONG_STOP = 1.0


def simulator_run(c):
    options = tv.SimulationOptions()
    # A million fixed steps: seconds of work, far longer than the interrupt takes to come.
    options.tstop, options.dt, options.step_mode = LONG_STOP, 1e-6, tv.StepMode.Fixed
    return tv.Simulator(c, options).run_transient(np.zeros(3))


# The module function grows its steps once the charge settles: a longer window for as many.
RUNS = {
    "Simulator.run_transient": (simulator_run, LONG_STOP),
    "run_transient": (lambda c: tv.run_transient(c, 0.0, 1000 * LONG_STOP, 1e-6, np.zeros(3)), 1000 * LONG_STOP),
    "run_transient from the DC point": (lambda c: tv.run_transient(c, 0.0, 1000 * LONG_STOP, 1e-6),
                                        1000 * LONG_STOP),
}


@pytest.fixture
def interrupt_soon():
    """Delivers a KeyboardInterrupt, as Ctrl-C does, 20 ms after it is armed."""
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        yield lambda: signal.setitimer(signal.ITIMER_REAL, 0.02)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("name", RUNS)
def test_an_interrupt_stops_the_run_and_leaves_the_circuit_usable(name, interrupt_soon):
    run, t_stop = RUNS[name]
    c = rc_charge()
    interrupt_soon()
    with pytest.raises(KeyboardInterrupt):
        run(c)
    # The run stopped early instead of finishing and being interrupted afterwards.
    assert 0.0 < c.current_time() < t_stop / 2
    times, states, success, message = tv.run_transient(c, 0.0, 10e-3, 1e-6, np.zeros(3))
    assert success and message == "Transient completed"
    # Ten time constants: the capacitor has charged to the source voltage.
    assert states[-1][1] == pytest.approx(RC_V, rel=1e-3)
