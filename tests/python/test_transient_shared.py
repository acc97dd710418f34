"""run_transient_shared: the buffer protocol, refused buffers and live polling."""

import _thread
import contextlib
import math
import sys
import threading

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import RC_R, RC_TAU, RC_V, clashing_sources, pwm_charge, rc_charge
from test_driven_switches import buck as driven_buck, start_state
from test_pwm_generator import BUCK, PERIOD, V_REF, VIN, closed_loop_reference, load, on_segments

DT = 1e-5
IN_USE = "^Circuit is in use by a running transient$"


class Buffers:
    def __init__(self, rows, columns=3, fill=0.0):
        self.time = np.full(rows, fill)
        self.states = np.full((rows, columns), fill)
        self.status = np.full(3, -7, dtype=np.int64)

    def kwargs(self):
        return dict(time_buffer=self.time, states_buffer=self.states, status_buffer=self.status)

    def snapshot(self):
        return self.time.copy(), self.states.copy(), self.status.copy()


def run(c, buffers, t_stop=1e-3, dt=DT, x0=None, **kwargs):
    x0 = np.zeros(c.system_size()) if x0 is None else x0
    return tv.run_transient_shared(c, 0.0, t_stop, dt, x0, **buffers.kwargs(), **kwargs)


# The simulator's fixed run at a hundredth of the time constant: trapezoidal steps after a
# damped start, off by at most about (DT / RC_TAU)^2 / 2 of the source voltage.
RC_ERROR = 1.5e-4


def exact_rc(steps):
    """Output voltage of the RC charge at 0, DT, ..., steps * DT."""
    return RC_V * (1.0 - np.exp(-np.arange(steps + 1) * DT / RC_TAU))


def test_rc_rows_follow_the_exact_charge():
    b = Buffers(2000)
    assert run(rc_charge(), b) == (True, "Transient completed")
    assert b.status.tolist() == [101, 1, 0]
    # Steps end on k * dt, the last on t_stop itself.
    assert np.array_equal(b.time[:101], np.r_[np.arange(100) * DT, 1e-3])
    np.testing.assert_allclose(b.states[:101, 1], exact_rc(100), rtol=0, atol=RC_ERROR)
    # A second-order method: at t = tau within 5e-5 V of the exact 5 (1 - 1/e).
    assert b.states[100, 1] == pytest.approx(RC_V * (1 - math.exp(-1)), abs=5e-5)
    np.testing.assert_allclose(b.states[1:101, 0], RC_V, atol=1e-9)
    np.testing.assert_allclose(b.states[1:101, 2], -(RC_V - b.states[1:101, 1]) / RC_R, rtol=1e-9)
    assert (b.time[101:] == 0.0).all() and (b.states[101:] == 0.0).all()


def buck_from_its_periodic_state():
    c = driven_buck()
    return c, start_state(c)


def from_rest(make):
    def built():
        c = make()
        return c, np.zeros(c.system_size())
    return built


OVERFLOW = ("Electrothermal consistency failure: loss of component 'R1' is not finite: its voltages or currents "
            "overflow")


# The rows are the states of a simulator's fixed-step run on the same grid, and the run ends
# as that run ends: at 1e160 V the resistor's loss overflows, which fails both after their
# last step, their states still those of the RC (every state scales with the source).
@pytest.mark.parametrize("make, t_stop, dt, ending", [
    (from_rest(rc_charge), 1e-3, DT, (True, "Transient completed")),
    (from_rest(lambda: rc_charge(1e160)), 1e-3, DT, (False, OVERFLOW)),
    (from_rest(lambda: pwm_charge(2.5e3)), 1e-3, 3e-5, (True, "Transient completed")),
    (buck_from_its_periodic_state, 40 * 1e-5, 1e-7, (True, "Transient completed")),
], ids=["RC", "RC at 1e160 V", "PWM-driven RC, edges inside steps", "buck driven through its switch"])
def test_rows_are_the_states_of_the_simulators_fixed_run(make, t_stop, dt, ending):
    c, x0 = make()
    options = tv.SimulationOptions()
    options.tstop, options.dt, options.step_mode = t_stop, dt, tv.StepMode.Fixed
    reference = tv.Simulator(c, options).run_transient(x0)
    assert (reference.success, reference.message) == ending

    c, x0 = make()
    b = Buffers(round(t_stop / dt) + 5, columns=c.system_size())
    assert tv.run_transient_shared(c, 0.0, t_stop, dt, x0, **b.kwargs()) == ending
    rows = int(b.status[0])
    assert b.status.tolist() == ([rows, 1, 0] if ending[0] else [rows, 2, 1])
    assert rows == math.ceil(t_stop / dt - 1e-9) + 1
    # Grid point by grid point; the simulator's run may add a sample just after an edge.
    index = {t: k for k, t in reversed(list(enumerate(reference.time)))}
    states = np.array(reference.states)
    np.testing.assert_array_equal(b.states[:rows], states[[index[t] for t in b.time[:rows]]])
    if c.signal_names() == ["V(in)", "V(out)", "I(V1)"]:
        # The charge of the RC, within the trapezoidal rule's error, whatever the voltage.
        volts = b.states[1, 0]
        np.testing.assert_allclose(b.states[:rows, 1] / volts, 1.0 - np.exp(-b.time[:rows] / RC_TAU), rtol=0,
                                   atol=5e-6)


CHECKED_EVERY_3 = list(range(0, 100, 3))
WINDOW = "Invalid simulation time window: tstop must be finite and >= tstart"


@pytest.mark.parametrize("t_stop, rows, cancel, interval, status, result, checks", [
    (0.0, 10, None, 1000, [1, 1, 0], (True, "Transient completed"), []),
    # A window the simulator refuses, refused before the first row as the simulator does.
    (-1e-3, 10, None, 1000, [0, 2, 5], (False, WINDOW), []),
    (math.nan, 50, None, 1000, [0, 2, 5], (False, WINDOW), []),
    (1e-3, 2000, True, 1000, [1, 3, 0], (False, "Cancelled by user"), [0]),
    (1e-3, 2000, False, 3, [101, 1, 0], (True, "Transient completed"), CHECKED_EVERY_3),
    (1e-3, 2000, True, 0, [101, 1, 0], (True, "Transient completed"), []),
    (1e-3, 2000, True, -1, [101, 1, 0], (True, "Transient completed"), []),
    (1e-3, 2000, "raise", 1, [101, 1, 0], (True, "Transient completed"), list(range(100))),
])
def test_protocol(t_stop, rows, cancel, interval, status, result, checks):
    b = Buffers(rows)
    asked = []

    def cancel_check():
        asked.append(int(b.status[0]) - 1)
        if cancel == "raise":
            raise ArithmeticError("ignored")
        return cancel

    assert run(rc_charge(), b, t_stop=t_stop, cancel_check=None if cancel is None else cancel_check,
               cancel_check_interval=interval) == result
    assert b.status.tolist() == status
    assert asked == checks
    assert b.time[0] == 0.0 and b.states[0].tolist() == [0.0, 0.0, 0.0]
    if status[0]:
        assert b.time[status[0] - 1] == pytest.approx((status[0] - 1) * DT, rel=1e-9)


@pytest.mark.parametrize("make, t_stop, rows", [
    (rc_charge, 1e-3, 1), (rc_charge, 1e-3, 10), (rc_charge, 1e-3, 50), (rc_charge, math.inf, 50),
    # An endless run of a source with edges runs too, and is not refused for its edges. High
    # for its first half period, the source charges the capacitor as the constant one does.
    (lambda: pwm_charge(1e3), math.inf, 50),
])
def test_a_run_out_of_rows_fails_at_the_time_it_reached(make, t_stop, rows):
    c, b = make(), Buffers(rows)
    success, message = run(c, b, t_stop=t_stop)
    # The poller sees an error, not a completion, and the rows hold the run up to there.
    assert b.status.tolist() == [rows, 2, 4]
    assert not success and message == f"Buffer full at t={b.time[rows - 1]:.6g} ({rows} rows), short of t_stop={t_stop:.6g}"
    assert b.time[rows - 1] == pytest.approx((rows - 1) * DT, rel=1e-9)
    np.testing.assert_allclose(b.states[:rows, 1], exact_rc(rows - 1), rtol=0, atol=RC_ERROR)
    # The circuit is free for the next run, which the buffers it needs complete.
    assert run(c, Buffers(101)) == (True, "Transient completed")


@pytest.mark.parametrize("columns", [0, 1, 2, 5])
def test_each_row_takes_as_many_leading_state_entries_as_it_has_columns(columns):
    full = Buffers(20)
    assert run(rc_charge(), full, t_stop=1e-4)[0]
    b = Buffers(20, columns=columns, fill=-1.0)
    assert run(rc_charge(), b, t_stop=1e-4) == (True, "Transient completed")
    written = min(columns, 3)
    assert np.array_equal(b.states[:11, :written], full.states[:11, :written])
    assert (b.states[:11, written:] == -1.0).all() and (b.states[11:] == -1.0).all()
    # One column per node, as in the docstring's example: the source node holds 5 V after the start.
    if columns == 2:
        assert b.states[1:11, 0].tolist() == [RC_V] * 10


@pytest.mark.parametrize("rows, status, message", [
    (2000, [101, 2, 1], "Transient failed: 100 steps held without a converged solve, the first at t=0.000000"),
    # Out of rows as well: the held steps still fail the run.
    (100, [100, 2, 1], "Buffer full at t=0.00099 (100 rows), short of t_stop=0.001; "
                       "99 steps held without a converged solve, the first at t=0.000000"),
])
def test_a_step_nothing_can_solve_ends_the_run_as_an_error(rows, status, message):
    # Two sources of different voltage on one node: no step has a solution. Each step is
    # held, as in every other entry point, and the run fails saying so.
    b = Buffers(rows)
    assert run(clashing_sources(), b) == (False, message)
    assert b.status.tolist() == status
    if rows == 2000:
        assert tv.run_transient(clashing_sources(), 0.0, 1e-3, DT, np.zeros(3))[2:] == (False, message)


def test_a_failed_run_leaves_the_circuit_usable():
    c = clashing_sources()
    failed = run(c, Buffers(10))
    assert not failed[0]
    # The claim is gone: the circuit runs again, with the same outcome, and takes changes.
    assert run(c, Buffers(10)) == failed
    c.add_node("spare")
    assert c.num_nodes() == 2


@pytest.mark.parametrize("dt", [0.0, -DT, math.nan, math.inf])
def test_a_bad_timestep_ends_the_status_without_touching_the_circuit(dt):
    c, b = rc_charge(), Buffers(10, fill=3.0)
    before = b.snapshot()
    with pytest.raises(ValueError, match="^Timestep must be finite and > 0$"):
        run(c, b, dt=dt)
    assert b.status.tolist() == [0, 2, 2]
    assert np.array_equal(b.time, before[0]) and np.array_equal(b.states, before[1])
    assert c.timestep() == 1e-6


def test_an_exception_inside_the_run_ends_the_status_and_propagates():
    c = tv.Circuit()
    a = c.add_node("a")
    c.add_pwm_voltage_source("P1", a, -1, 5.0, 0.0, 1e3, 0.5)
    c.add_resistor("R1", a, -1, 1e3)

    def duty(t):
        if t > 3.5 * DT:
            raise ArithmeticError("duty failed")
        return 0.5

    c.set_pwm_duty_callback("P1", duty)
    b = Buffers(100, columns=2)
    with pytest.raises(ArithmeticError, match="duty failed"):
        run(c, b)
    assert b.status.tolist() == [4, 2, 2]
    assert c.num_nodes() == 1  # the claim was released: the circuit is usable again


def read_only(a):
    a.flags.writeable = False
    return a


# (buffer, replacement, error, message): every buffer is refused before anything is written.
REFUSED = [
    ("time", lambda b: b.time.astype(np.float32), TypeError, "time_buffer must be an aligned, C-contiguous"),
    ("time", lambda b: np.zeros(40)[::2], TypeError, "time_buffer must be"),
    ("time", lambda b: b.time.astype(">f8"), TypeError, "time_buffer must be"),
    ("states", lambda b: np.asfortranarray(b.states), TypeError, "states_buffer must be"),
    ("states", lambda b: b.states.astype(np.float32), TypeError, "states_buffer must be"),
    ("status", lambda b: b.status.astype(np.float64), TypeError, "status_buffer must be"),
    ("status", lambda b: b.status.astype(np.int32), TypeError, "status_buffer must be"),
    ("time", lambda b: [0.0] * 20, TypeError, "incompatible function arguments"),
    ("time", lambda b: b.time.reshape(4, 5), ValueError, "^array has incorrect number of dimensions: 2; expected 1$"),
    ("states", lambda b: b.time, ValueError, "^array has incorrect number of dimensions: 1; expected 2$"),
    ("status", lambda b: read_only(b.status), ValueError, "^array is not writeable$"),
    ("status", lambda b: b.status[:2], ValueError, "^status_buffer must hold at least 3 elements$"),
    ("time", lambda b: b.time[:0], ValueError, "^time_buffer must hold at least one element$"),
    ("states", lambda b: b.states[:0], ValueError, "^states_buffer must hold at least one row$"),
]


@pytest.mark.parametrize("name, replace, error, message", REFUSED)
def test_refused_buffers_are_left_unchanged(name, replace, error, message):
    b = Buffers(20, fill=3.0)
    setattr(b, name, replace(b))
    before = [np.array(x, copy=True) for x in (b.time, b.states, b.status)]
    with pytest.raises(error, match=message):
        run(rc_charge(), b)
    assert all(np.array_equal(x, y) for x, y in zip((b.time, b.states, b.status), before))


def views_of_one_memory(time_at, states_at, status_at):
    """Buffers viewing one block of 64 doubles from the given offsets (in doubles)."""
    memory = np.zeros(64)
    b = Buffers(1)
    b.time, b.states = memory[time_at:time_at + 10], memory[states_at:states_at + 30].reshape(10, 3)
    b.status = memory[status_at:status_at + 3].view(np.int64)
    return b


@pytest.mark.parametrize("time_at, states_at, status_at, message", [
    (0, 5, 40, "^time_buffer and states_buffer share memory$"),
    (0, 10, 39, "^states_buffer and status_buffer share memory$"),
    (0, 10, 8, "^time_buffer and status_buffer share memory$"),
    (0, 0, 0, "^time_buffer and states_buffer share memory$"),
])
def test_buffers_over_the_same_memory_are_refused(time_at, states_at, status_at, message):
    c = rc_charge()
    b = views_of_one_memory(time_at, states_at, status_at)
    b.states[:] = 3.0
    before = b.snapshot()
    with pytest.raises(ValueError, match=message):
        run(c, b)
    assert all(np.array_equal(x, y) for x, y in zip((b.time, b.states, b.status), before))
    # Views of the same memory that do not overlap are written as separate buffers.
    apart = views_of_one_memory(0, 10, 40)
    assert run(c, apart, t_stop=9 * DT) == (True, "Transient completed")
    np.testing.assert_allclose(apart.states[:, 1], exact_rc(9), rtol=0, atol=RC_ERROR)
    assert apart.status.tolist() == [10, 1, 0] and apart.time[9] == pytest.approx(9 * DT, rel=1e-9)


@contextlib.contextmanager
def paused_at_the_first_step(c, b):
    """A run of c into b on another thread, held in its first cancel check while the block
    runs; the dict it yields holds the run's result once the block is left."""
    started, release = threading.Event(), threading.Event()
    outcome = {}

    def pause():
        started.set()
        release.wait()
        return False

    def work():
        outcome["result"] = run(c, b, cancel_check=pause)

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    try:
        yield outcome
    finally:
        release.set()
        worker.join()


def separate_buffers(rows=20):
    return dict(time_buffer=np.zeros(rows), states_buffer=np.zeros((rows, 3)),
                status_buffer=np.zeros(3, dtype=np.int64))


# (buffer refused, buffers of the second call): each reaches into memory the running call writes.
@pytest.mark.parametrize("name, second", [
    ("time_buffer", lambda b: b.kwargs()),
    ("time_buffer", lambda b: {**separate_buffers(), "time_buffer": b.time[150:]}),
    ("states_buffer", lambda b: {**separate_buffers(), "states_buffer": b.states[10:]}),
    ("status_buffer", lambda b: {**separate_buffers(), "status_buffer": b.status}),
])
def test_buffers_a_running_call_writes_are_refused_to_every_other_call(name, second):
    b, other = Buffers(200), rc_charge()
    with paused_at_the_first_step(rc_charge(), b) as outcome:
        with pytest.raises(ValueError, match=f"^{name} shares memory with a buffer that another run is writing$"):
            tv.run_transient_shared(other, 0.0, 1e-4, DT, np.zeros(3), **second(b))
        # Refused before it wrote anything: the running call's status is its own.
        assert b.status.tolist() == [1, 0, 0]
    assert outcome["result"] == (True, "Transient completed") and b.status.tolist() == [101, 1, 0]
    np.testing.assert_allclose(b.states[:101, 1], exact_rc(100), rtol=0, atol=RC_ERROR)
    # Once that call has returned, its buffers are free for the next.
    assert tv.run_transient_shared(other, 0.0, 1e-4, DT, np.zeros(3), **second(b)) == (True, "Transient completed")


def test_a_keyboard_interrupt_in_the_cancel_check_stops_the_run_and_propagates():
    c, b = rc_charge(), Buffers(2000)
    asked = []

    def cancel_check():
        asked.append(int(b.status[0]))
        if len(asked) == 3:
            raise KeyboardInterrupt
        return False

    with pytest.raises(KeyboardInterrupt):
        run(c, b, cancel_check=cancel_check, cancel_check_interval=10)
    # Asked before steps 0, 10 and 20: the run ended there, as cancelled.
    assert asked == [1, 11, 21] and b.status.tolist() == [21, 3, 0]
    assert sys.exc_info() == (None, None, None)
    assert run(c, Buffers(101)) == (True, "Transient completed")


@pytest.mark.parametrize("how", ["raise", "interrupt_main"])
def test_ctrl_c_in_a_duty_callback_cancels_the_run_and_propagates(how, ctrl_c_raises):
    c, b = pwm_charge(1e3), Buffers(2000)
    calls = []

    def duty(t):
        calls.append(t)
        if len(calls) == 30:
            if how == "raise":
                raise KeyboardInterrupt
            _thread.interrupt_main()  # what Ctrl-C does: Python's handler raises it
        return 0.5

    c.set_pwm_duty_callback("P1", duty)
    with pytest.raises(KeyboardInterrupt):
        run(c, b)
    # A poller sees a cancelled run, with the rows written before it.
    rows = int(b.status[0])
    assert b.status.tolist() == [rows, 3, 0] and 1 <= rows < 101
    np.testing.assert_allclose(b.states[:rows, 1], exact_rc(rows - 1), rtol=0, atol=RC_ERROR)
    assert sys.exc_info() == (None, None, None)
    c.clear_pwm_duty_callback("P1")
    assert run(c, Buffers(101)) == (True, "Transient completed")


@pytest.mark.parametrize("x0", [np.zeros(2), np.zeros(4)])
def test_an_initial_state_of_another_size_is_refused(x0):
    b = Buffers(20, fill=3.0)
    before = b.snapshot()
    with pytest.raises(ValueError, match=f"^Initial state has {x0.size} entries but the circuit has 3 unknowns$"):
        run(rc_charge(), b, x0=x0)
    assert all(np.array_equal(x, y) for x, y in zip((b.time, b.states, b.status), before))


def test_the_default_records_are_taken_with_the_buffers_by_keyword():
    c, b = rc_charge(), Buffers(20)
    assert tv.run_transient_shared(c, 0.0, 1e-4, DT, np.zeros(3), **b.kwargs())[0]
    assert tv.run_transient_shared(c, 0.0, 1e-4, DT, np.zeros(3), tv.NewtonOptions(), b.time, b.states,
                                   b.status)[0]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tv.run_transient_shared(c, 0.0, 1e-4, DT, np.zeros(3), b.time, b.states, b.status)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tv.run_transient_shared(None, 0.0, 1e-4, DT, np.zeros(3), **b.kwargs())


def start_endless_run(c, b, stop, interval=1000):
    outcome = {}

    def work():
        outcome["result"] = run(c, b, t_stop=math.inf, cancel_check=stop.is_set, cancel_check_interval=interval)

    worker = threading.Thread(target=work)
    worker.start()
    return worker, outcome


def test_a_poller_sees_the_rows_grow_while_the_run_proceeds():
    c, b, stop = rc_charge(), Buffers(1_000_000), threading.Event()
    worker, outcome = start_endless_run(c, b, stop)
    seen = set()
    try:
        while b.status[1] == -7:  # not started yet
            pass
        # While the lock were held, this thread could only run inside cancel_check, at a
        # row count of 1 modulo 1000; any other count was read during the computation.
        while b.status[1] == 0 and not any(k % 1000 != 1 for k in seen):
            seen.add(int(b.status[0]))
    finally:
        stop.set()
        worker.join()
    assert any(k % 1000 != 1 for k in seen)
    assert outcome["result"] == (False, "Cancelled by user") and b.status[1] == 3
    rows = int(b.status[0])
    assert rows > max(seen) and b.time[rows - 1] == pytest.approx((rows - 1) * DT, rel=1e-9)


class Views(Buffers):
    """Buffers that view parts of larger arrays, which own the memory."""

    def __init__(self, rows):
        self.owners = [np.zeros(2 * rows), np.zeros((2 * rows, 3)), np.zeros(6, dtype=np.int64)]
        self.time, self.states, self.status = self.owners[0][:rows], self.owners[1][:rows], self.owners[2][:3]


@pytest.mark.parametrize("make", [Buffers, Views])
def test_no_thread_can_resize_the_buffers_while_the_run_writes_them(make):
    b = make(200)
    arrays = [b.time, b.states, b.status] + getattr(b, "owners", [])
    refused = []
    with paused_at_the_first_step(rc_charge(), b) as outcome:
        for array in arrays:
            try:
                array.resize((1000,) + array.shape[1:], refcheck=False)
            except ValueError:
                refused.append(True)
    assert len(refused) == len(arrays)
    assert outcome["result"] == (True, "Transient completed") and b.status.tolist() == [101, 1, 0]
    assert b.time[100] == pytest.approx(1e-3, rel=1e-9)
    assert b.states[100, 1] == pytest.approx(exact_rc(100)[100], abs=RC_ERROR)
    # Once the run is over the caller may resize them again.
    owner = b.owners[0] if make is Views else b.time
    owner.resize(1000, refcheck=False)
    assert owner.shape == (1000,)


def test_other_threads_cannot_use_a_circuit_while_it_runs():
    c, b, stop = rc_charge(), Buffers(1_000_000), threading.Event()
    made_before = tv.Simulator(c)
    worker, _ = start_endless_run(c, b, stop)
    uses = {
        "simulator": lambda: made_before.run_transient(),
        "simulator_dc": lambda: made_before.dc_operating_point(),
        "read": lambda: c.num_nodes(),
        "change": lambda: c.add_node("late"),
        "set": lambda: c.set_timestep(1.0),
        "solve": lambda: tv.solve_dc(c),
        "run": lambda: tv.run_transient(c, 0.0, 1e-3, DT, np.zeros(3)),
        "shared": lambda: run(c, Buffers(10)),
    }
    try:
        while b.status[0] < 2:
            pass
        for name, use in uses.items():
            with pytest.raises(RuntimeError, match=IN_USE):
                use()
    finally:
        stop.set()
        worker.join()
    assert c.num_nodes() == 2 and c.timestep() == DT
    assert run(c, Buffers(20), t_stop=1e-4)[0]


def test_the_runs_own_callback_may_read_but_not_change_or_rerun_its_circuit():
    c, b = rc_charge(), Buffers(20)
    seen = []

    def cancel_check():
        seen.append(c.num_nodes())
        for attempt in (lambda: c.add_node("late"), lambda: run(c, Buffers(10))):
            try:
                attempt()
            except RuntimeError as e:
                seen.append(str(e))
        return False

    assert run(c, b, t_stop=1e-4, cancel_check=cancel_check, cancel_check_interval=1000)[0]
    assert seen == [2, "Circuit is busy: it cannot be changed while it is being assembled or solved",
                    "Circuit is being analysed: no other analysis or simulator may start on it until that analysis ends"]
    assert c.num_nodes() == 2


@pytest.mark.parametrize("t_start, x0, message", [
    (math.nan, [0.0, 0.0, 0.0], WINDOW),
    (math.inf, [0.0, 0.0, 0.0], WINDOW),
    (0.0, [0.0, math.nan, 0.0], "Initial state contains non-finite values"),
    (0.0, [0.0, 0.0, -math.inf], "Initial state contains non-finite values"),
])
def test_what_the_simulator_refuses_is_refused_before_the_first_row(t_start, x0, message):
    c, b = rc_charge(), Buffers(10)
    assert tv.run_transient_shared(c, t_start, 1e-3, DT, np.array(x0), **b.kwargs()) == (False, message)
    assert b.status.tolist() == [0, 2, 5] and not b.time.any() and not b.states.any()
    again = Buffers(200)
    assert run(c, again) == (True, "Transient completed")
    np.testing.assert_allclose(again.states[100, 1], exact_rc(100)[-1], rtol=0, atol=RC_ERROR)


@pytest.mark.parametrize("t_stop, dt", [(1e-6, 1e-3), (2.5e-5, 1e-5), (1e-3 - 1e-15, 1e-5)])
def test_the_last_step_ends_on_t_stop(t_stop, dt):
    b = Buffers(500)
    assert run(rc_charge(), b, t_stop=t_stop, dt=dt) == (True, "Transient completed")
    rows = int(b.status[0])
    # Never past t_stop: the last row lies on it, with the RC's value there.
    assert b.time[rows - 1] == t_stop and (np.diff(b.time[:rows]) > 0).all()
    assert b.states[rows - 1, 1] == pytest.approx(RC_V * (1 - math.exp(-t_stop / RC_TAU)), rel=2e-3)


# The 48 V buck of the pwm_generator tests (100 uH, 100 uF, 5 Ohm, a generator of 100 kHz
# driving its switch), from rest with the sources at their levels, at 100 ns steps: the rows
# against the exact piecewise-linear buck under the same switching law.
BUCK_DT = 1e-7
FIXED_DUTY = 0.3


def shared_buck(generator_lines, stop):
    circuit, _ = load(generator_lines, stop)
    names = circuit.signal_names()
    x0 = np.zeros(circuit.system_size())
    x0[names.index("V(in)")] = VIN
    if "V(ref)" in names:
        x0[names.index("V(ref)")] = V_REF
    rows = round(stop / BUCK_DT) + 1
    b = Buffers(rows, columns=circuit.system_size())
    assert tv.run_transient_shared(circuit, 0.0, stop, BUCK_DT, x0, **b.kwargs()) == (True, "Transient completed")
    assert b.status.tolist() == [rows, 1, 0]
    # The same circuit through run_transient, whose variable steps follow the same rules.
    times, states, success, message = tv.run_transient(load(generator_lines, stop)[0], 0.0, stop, BUCK_DT, x0)
    assert success, message
    return names, b, np.array(times), np.array(states)


def window_average(t, v, start, stop):
    inside = (t >= start - 1e-12) & (t <= stop + 1e-12)
    return np.trapezoid(v[inside], t[inside]) / (t[inside][-1] - t[inside][0])


def test_a_generator_at_a_fixed_duty_drives_its_switch():
    stop = 5e-3
    names, b, times, states = shared_buck(
        f"  - {{type: pwm_generator, name: PWM1, nodes: [ctl], frequency: 100k, duty: {FIXED_DUTY}, target: S1}}\n",
        stop)
    out, sw, current = names.index("V(out)"), names.index("V(sw)"), names.index("I(L1)")
    last = b.time >= stop - 1e-3 - 1e-12
    average = window_average(b.time, b.states[:, out], stop - 1e-3, stop)

    # From rest to 5 ms, period by period: the integral of the output over the last ms.
    x, marks = np.array([0.0, 0.0, 0.0, 1.0]), {}
    for k in range(round(stop / PERIOD) + 1):
        marks[k] = x
        for closed, length in on_segments(FIXED_DUTY):
            x = BUCK.advance(x, closed, length)
    exact = (marks[500][2] - marks[400][2]) / 1e-3
    assert average == pytest.approx(exact, rel=1e-3)
    # The averaged model, D Vin, with the current continuous: it never falls to zero.
    assert average == pytest.approx(FIXED_DUTY * VIN, rel=5e-3)
    assert b.states[last, current].min() > 0.0
    # The switch node follows the generator: at the input for the duty's share of the time.
    assert np.mean(b.states[last, sw] > VIN / 2) == pytest.approx(FIXED_DUTY, abs=0.01)
    assert average == pytest.approx(window_average(times, states[:, out], stop - 1e-3, stop), rel=5e-3)


def test_a_pi_loop_through_a_generator_regulates_the_output():
    stop = 12e-3
    names, b, times, states = shared_buck(
        "  - {type: voltage_source, name: Vref, nodes: [ref, 0], value: 20}\n"
        "  - {type: pi_controller, name: PI1, nodes: [ref, out, ctl], kp: 0.01, ki: 20, output_min: 0,"
        " output_max: 1}\n"
        "  - {type: pwm_generator, name: PWM1, nodes: [ctl], frequency: 100k, duty_from_channel: PI1, target: S1}\n",
        stop)
    out = names.index("V(out)")
    # At each ms, on a period's start, the exact loop sampled there.
    reference = closed_loop_reference(round(stop / PERIOD))
    rows_per_period = round(PERIOD / BUCK_DT)
    for ms in range(1, 13):
        periods = ms * 100
        assert b.states[periods * rows_per_period, out] == pytest.approx(reference[periods], rel=1e-3)
    average = window_average(b.time, b.states[:, out], stop - 1e-3, stop)
    assert average == pytest.approx(V_REF, rel=2e-3)
    assert average == pytest.approx(window_average(times, states[:, out], stop - 1e-3, stop), rel=5e-3)
