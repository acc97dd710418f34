"""Every transient entry point answers Ctrl-C: the run stops early, and the circuit stays usable."""

import gc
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


class SharedRun:
    """A shared-buffer run of a million fixed steps; its status words stay readable."""

    def __init__(self, **cancel):
        self.cancel = cancel
        self.status = np.zeros(3, dtype=np.int64)

    def __call__(self, c):
        rows = int(LONG_STOP / 1e-6) + 2
        return tv.run_transient_shared(c, 0.0, LONG_STOP, 1e-6, np.zeros(3), time_buffer=np.zeros(rows),
                                       states_buffer=np.zeros((rows, 1)), status_buffer=self.status,
                                       **self.cancel)


def quiet_callbacks(**extra):
    return dict(data_callback=lambda t, v: None, progress_callback=lambda p, m: None, cancel_check=lambda: False,
                emit_interval=1, **extra)


# The module functions grow their steps once the charge settles: a longer window for as many.
# The streaming and shared-buffer runs release the interpreter lock: Ctrl-C reaches them at
# their polls between steps, or inside their callbacks.
RUNS = {
    "Simulator.run_transient": (simulator_run, LONG_STOP),
    "run_transient": (lambda c: tv.run_transient(c, 0.0, 1000 * LONG_STOP, 1e-6, np.zeros(3)), 1000 * LONG_STOP),
    "run_transient from the DC point": (lambda c: tv.run_transient(c, 0.0, 1000 * LONG_STOP, 1e-6),
                                        1000 * LONG_STOP),
    "run_transient_streaming": (lambda c: tv.run_transient_streaming(c, 0.0, 1000 * LONG_STOP, 1e-6, np.zeros(3)),
                                1000 * LONG_STOP),
    "run_transient_streaming with callbacks": (
        lambda c: tv.run_transient_streaming(c, 0.0, 1000 * LONG_STOP, 1e-6, np.zeros(3), **quiet_callbacks()),
        1000 * LONG_STOP),
    "run_transient_shared": (SharedRun(), LONG_STOP),
    "run_transient_shared with a cancel check": (SharedRun(cancel_check=lambda: False, cancel_check_interval=1),
                                                 LONG_STOP),
}


@pytest.fixture
def interrupt_soon():
    """Delivers a KeyboardInterrupt, as Ctrl-C does, 20 ms after it is armed. The collector
    is off meanwhile: a collection of a long session's objects can take longer than that
    and let the interrupt come before the run starts."""
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    gc.disable()
    try:
        yield lambda: signal.setitimer(signal.ITIMER_REAL, 0.02)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        gc.enable()


@pytest.mark.parametrize("name", RUNS)
def test_an_interrupt_stops_the_run_and_leaves_the_circuit_usable(name, interrupt_soon):
    run, t_stop = RUNS[name]
    c = rc_charge()
    interrupt_soon()
    with pytest.raises(KeyboardInterrupt):
        run(c)
    # The run stopped early instead of finishing and being interrupted afterwards.
    assert 0.0 < c.current_time() < t_stop / 2
    if isinstance(run, SharedRun):
        assert run.status[1] == 3  # cancelled, as a polling thread sees it
    times, states, success, message = tv.run_transient(c, 0.0, 10e-3, 1e-6, np.zeros(3))
    assert success and message == "Transient completed"
    # Ten time constants: the capacitor has charged to the source voltage.
    assert states[-1][1] == pytest.approx(RC_V, rel=1e-3)
