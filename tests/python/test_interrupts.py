"""Every transient entry point answers Ctrl-C: the run stops early, and the circuit stays usable."""

import gc
import signal

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import RC_V, buck_cell, divider, pwm_charge, rc_charge

LONG_STOP = 1.0


def simulator_run(c):
    options = tv.SimulationOptions()
    # A million fixed steps: seconds of work, far longer than the interrupt takes to come.
    options.tstop, options.dt, options.step_mode = LONG_STOP, 1e-6, tv.StepMode.Fixed
    return tv.Simulator(c, options).run_transient(np.zeros(3))


class SharedRun:
    """A shared-buffer run of a million fixed steps; its status words stay readable. Its
    buffers are made before the interrupt is armed (prepare), so that on a busy machine the
    interrupt cannot come while they are filled with zeros, before the call."""

    def __init__(self, **cancel):
        self.cancel = cancel
        self.status = np.zeros(3, dtype=np.int64)
        self.buffers = None

    def prepare(self):
        rows = int(LONG_STOP / 1e-6) + 2
        self.buffers = (np.zeros(rows), np.zeros((rows, 1)))

    def __call__(self, c):
        time_buffer, states_buffer = self.buffers
        self.buffers = None
        return tv.run_transient_shared(c, 0.0, LONG_STOP, 1e-6, np.zeros(3), time_buffer=time_buffer,
                                       states_buffer=states_buffer, status_buffer=self.status, **self.cancel)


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
    """Delivers a KeyboardInterrupt, as Ctrl-C does, 50 ms after it is armed, which a test
    does inside the block that expects it: on a busy machine the interrupt may otherwise
    come before the block. The collector is off meanwhile: a collection of a long session's
    objects can take longer than that and let the interrupt come before the run starts."""
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    gc.disable()
    try:
        yield lambda: signal.setitimer(signal.ITIMER_REAL, 0.05)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        gc.enable()


@pytest.mark.parametrize("name", RUNS)
def test_an_interrupt_stops_the_run_and_leaves_the_circuit_usable(name, interrupt_soon):
    run, t_stop = RUNS[name]
    c = rc_charge()
    if isinstance(run, SharedRun):
        run.prepare()
    with pytest.raises(KeyboardInterrupt):
        interrupt_soon()
        run(c)
    # The run stopped early instead of finishing and being interrupted afterwards (on a busy
    # machine the interrupt may come before its first step).
    assert 0.0 <= c.current_time() < t_stop / 2
    if isinstance(run, SharedRun):
        assert run.status[1] == 3  # cancelled, as a polling thread sees it
    times, states, success, message = tv.run_transient(c, 0.0, 10e-3, 1e-6, np.zeros(3))
    assert success and message == "Transient completed"
    # Ten time constants: the capacitor has charged to the source voltage.
    assert states[-1][1] == pytest.approx(RC_V, rel=1e-3)


def endless_newton():
    """Newton options no solve can meet: zero tolerances and 5e8 iterations, minutes of work."""
    o = tv.NewtonOptions()
    o.max_iterations = 500_000_000
    t = o.tolerances
    t.voltage_abstol = t.voltage_reltol = t.current_abstol = t.current_reltol = t.residual_tol = 0.0
    o.tolerances = t
    return o


def endless_gmin_options():
    """A DC point by Gmin stepping in steps of 1e-7: about 2.3e8 solves."""
    o = tv.SimulationOptions()
    o.dc_config.strategy = tv.DCStrategy.GminStepping
    gmin = o.dc_config.gmin_config
    gmin.reduction_factor, gmin.max_steps = 1.0 + 1e-7, 2**31 - 1
    config = o.dc_config
    config.gmin_config = gmin
    o.dc_config = config
    return o


def endless_step_options():
    o = tv.SimulationOptions()
    o.tstop, o.dt, o.step_mode = 1e-3, 1e-5, tv.StepMode.Fixed
    o.newton_options = endless_newton()
    return o


def shooting(c):
    o = tv.SimulationOptions()
    o.tstop, o.dt, o.step_mode = 5.0, 1e-6, tv.StepMode.Fixed
    p = tv.PeriodicSteadyStateOptions()
    p.period, p.max_iterations = 5.0, 2  # five million steps a cycle
    return tv.Simulator(c, o).run_periodic_shooting(np.zeros(3), p)


def harmonic_balance(c):
    h = tv.HarmonicBalanceOptions()
    h.period, h.num_samples = 1e-3, 16
    return tv.Simulator(c, endless_step_options()).run_harmonic_balance(np.zeros(3), h)


def shared_with_endless_steps(c):
    rows = 200
    return tv.run_transient_shared(c, 0.0, 1e-3, 1e-5, np.zeros(3), endless_newton(), time_buffer=np.zeros(rows),
                                   states_buffer=np.zeros((rows, 3)), status_buffer=np.zeros(3, dtype=np.int64))


# Calls whose work lies inside one solve, or a chain of solves, that would take minutes:
# each stops there. With the circuit each runs on, and the DC voltage of its node 1 (the
# capacitors open, the inductors shorted), which the circuit still gives afterwards.
BUCK_OUT = 10.0 * 5.0 / (5.0 + 1e-6)  # through the closed switch's 1e-6 Ohm
LONG_SOLVES = {
    "solve_dc": (divider, 8.0, lambda c: tv.solve_dc(c, endless_newton())),
    "dc_operating_point": (lambda: buck_cell(10.0), BUCK_OUT,
                           lambda c: tv.dc_operating_point(c, endless_gmin_options().dc_config)),
    "Simulator.dc_operating_point": (lambda: buck_cell(10.0), BUCK_OUT,
                                     lambda c: tv.Simulator(c, endless_gmin_options()).dc_operating_point()),
    "Simulator.run_transient from the DC point": (lambda: buck_cell(10.0), BUCK_OUT,
                                                  lambda c: tv.Simulator(c, endless_gmin_options()).run_transient()),
    "Simulator.run_transient": (lambda: pwm_charge(1e3), RC_V,
                                lambda c: tv.Simulator(c, endless_step_options()).run_transient(np.zeros(3))),
    "run_transient": (lambda: pwm_charge(1e3), RC_V,
                      lambda c: tv.run_transient(c, 0.0, 1e-3, 1e-5, np.zeros(3), endless_newton())),
    "run_transient_streaming": (lambda: pwm_charge(1e3), RC_V,
                                lambda c: tv.run_transient_streaming(c, 0.0, 1e-3, 1e-5, np.zeros(3),
                                                                     endless_newton())),
    "run_transient_shared": (lambda: pwm_charge(1e3), RC_V, shared_with_endless_steps),
    "run_periodic_shooting": (lambda: pwm_charge(1e3), RC_V, shooting),
    "run_harmonic_balance": (lambda: pwm_charge(1e3), RC_V, harmonic_balance),
}


@pytest.mark.parametrize("name", LONG_SOLVES)
def test_an_interrupt_stops_a_solve_that_would_take_minutes(name, interrupt_soon):
    make_circuit, node_voltage, call = LONG_SOLVES[name]
    c = make_circuit()
    with pytest.raises(KeyboardInterrupt):
        interrupt_soon()
        call(c)
    result = tv.solve_dc(c)
    assert result.success() and result.solution[1] == pytest.approx(node_voltage, rel=1e-9)


class RaisesOnTruth:
    """A cancel_check answer whose truth value is asked for when Ctrl-C comes."""

    def __bool__(self):
        raise KeyboardInterrupt


def raise_interrupt(*args):
    raise KeyboardInterrupt


# A KeyboardInterrupt at the edges of a run: in its last reports, after the steps (a run of
# fewer samples than the emit interval reports only then), or while the answer of
# cancel_check is read. Each is raised by the call, never dropped.
EDGES = {
    "last data report": dict(data_callback=raise_interrupt),
    "last progress report": dict(progress_callback=raise_interrupt),
    "the truth of an answer": dict(cancel_check=RaisesOnTruth),
}


@pytest.mark.parametrize("edge", EDGES)
def test_an_interrupt_at_the_edge_of_a_streaming_run_is_raised(edge):
    c = rc_charge()
    with pytest.raises(KeyboardInterrupt):
        tv.run_transient_streaming(c, 0.0, 1e-4, 1e-5, np.zeros(3), **EDGES[edge])
    times, states, success, message = tv.run_transient(c, 0.0, 10e-3, 1e-6, np.zeros(3))
    assert success and states[-1][1] == pytest.approx(RC_V, rel=1e-3)
