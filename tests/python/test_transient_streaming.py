"""run_transient_streaming: reports, cancellation and the released interpreter lock."""

import _thread
import sys
import threading
import warnings

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import clashing_sources, pwm_charge, rc_charge


class Recorder:
    def __init__(self):
        self.data, self.progress = [], []

    def on_data(self, t, voltages):
        self.data.append((t, voltages))

    def on_progress(self, percent, text):
        self.progress.append((percent, text))


def stream(c=None, t_stop=1e-3, **callbacks):
    c = c or rc_charge()
    return tv.run_transient_streaming(c, 0.0, t_stop, 1e-5, np.zeros(c.system_size()), **callbacks)


def test_every_sample_is_reported_with_interval_one():
    rec = Recorder()
    times, states, success, message = stream(data_callback=rec.on_data, progress_callback=rec.on_progress,
                                             emit_interval=1)
    assert (success, message) == (True, "Transient completed")
    # One report per recorded sample, then the last sample once more.
    assert len(rec.data) == len(times) + 1
    assert [t for t, _ in rec.data] == times + [times[-1]]
    assert rec.data[0] == (0.0, {"V(in)": 0.0, "V(out)": 0.0})
    assert rec.data[-1][1] == {"V(in)": states[-1][0], "V(out)": states[-1][1]}
    assert rec.progress[0] == (0.0, "Simulating: t=0.000000us")
    assert rec.progress[-2][0] == pytest.approx(100.0) and rec.progress[-2][1] == "Simulating: t=1000.000000us"
    assert rec.progress[-1] == (100.0, "Transient completed")


@pytest.mark.parametrize("emit_interval, every", [(100, 100), (0, 100), (-3, 100), (7, 7)])
def test_reports_go_out_every_interval_and_at_the_end(emit_interval, every):
    rec = Recorder()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        times, _, _, _ = stream(t_stop=5e-3, data_callback=rec.on_data, progress_callback=rec.on_progress,
                                emit_interval=emit_interval)
    # An interval below 1 stands for the default, which a short run never reaches: said.
    assert [str(w.message) for w in caught if w.category is UserWarning] == (
        [f"emit_interval {emit_interval} is below 1: the callbacks run every 100 samples"] if emit_interval < 1
        else [])
    during = len(times) // every
    assert len(rec.data) == len(rec.progress) == during + 1
    assert [t for t, _ in rec.data[:-1]] == [times[k * every - 1] for k in range(1, during + 1)]
    assert rec.progress[-1] == (100.0, "Transient completed")


def test_without_x0_the_run_starts_from_zeros():
    c = rc_charge()
    times, states, success, _ = tv.run_transient_streaming(c, 0.0, 1e-4, 1e-5)
    assert success and times[0] == 0.0 and states[0].tolist() == [0.0, 0.0, 0.0]


def test_without_callbacks_the_run_matches_the_plain_one():
    c = rc_charge()
    streamed = tv.run_transient_streaming(c, 0.0, 2e-3, 1e-5, np.zeros(3))
    plain = tv.run_transient(rc_charge(), 0.0, 2e-3, 1e-5, np.zeros(3))
    assert streamed[0] == plain[0] and streamed[2:] == plain[2:]
    assert all(np.array_equal(a, b) for a, b in zip(streamed[1], plain[1]))


def test_a_cancel_at_the_first_sample_keeps_only_the_initial_state():
    rec = Recorder()
    times, states, success, message = stream(data_callback=rec.on_data, progress_callback=rec.on_progress,
                                             cancel_check=lambda: True)
    assert (times, success, message) == ([0.0], False, "Cancelled by user")
    assert rec.data == [(0.0, {"V(in)": 0.0, "V(out)": 0.0})]
    assert rec.progress == [(100.0, "Cancelled by user")]


def test_a_cancel_after_held_steps_still_counts_them():
    calls = []

    def cancel_after_four_samples():
        calls.append(None)
        return len(calls) >= 4

    times, _, success, message = stream(clashing_sources(), cancel_check=cancel_after_four_samples)
    assert success is False and len(times) == 4
    assert message == "Cancelled by user; 3 steps held without a converged solve, the first at t=0.000000"


@pytest.mark.parametrize("answer, cancels", [
    ("yes", False), ([1], False), ({"a": 1}, False), (0, False), (0.0, False), (None, False), (False, False),
    (1, True), (1.0, True), (np.bool_(True), True), (True, True), (np.float64(2.5), True),
])
def test_cancel_answers_by_their_numeric_truth(answer, cancels):
    times, _, success, message = stream(cancel_check=lambda: answer)
    assert (len(times) == 1) == cancels
    assert (success, message) == ((False, "Cancelled by user") if cancels else (True, "Transient completed"))


def raise_always(error):
    def callback(*args):
        raise error
    return callback


@pytest.mark.parametrize("error", [ValueError("data"), SystemExit(3), MemoryError()])
def test_raising_callbacks_change_nothing(error):
    quiet = stream()
    loud = stream(data_callback=raise_always(error), progress_callback=raise_always(error),
                  cancel_check=raise_always(error), emit_interval=1)
    assert loud[0] == quiet[0] and loud[2:] == quiet[2:]
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("raising", ["data_callback", "progress_callback", "cancel_check", "duty"])
def test_a_keyboard_interrupt_in_any_callback_stops_the_run_and_propagates(raising):
    c, t_stop = pwm_charge(1e3), 0.05
    calls = []

    def callback(name):
        def call(*args):
            calls.append(name)
            if name == raising and calls.count(name) == 5:
                raise KeyboardInterrupt
            return 0.5 if name == "duty" else False
        return call

    c.set_pwm_duty_callback("P1", callback("duty"))
    with pytest.raises(KeyboardInterrupt):
        tv.run_transient_streaming(c, 0.0, t_stop, 1e-5, np.zeros(3), emit_interval=1,
                                   **{name: callback(name) for name in ("data_callback", "progress_callback",
                                                                          "cancel_check")})
    # Nothing of Python's was called after the interrupt, and the run ended there.
    assert calls[-1] == raising and calls.count(raising) == 5
    assert c.current_time() < t_stop / 10
    assert sys.exc_info() == (None, None, None)
    # The circuit is usable, and runs as a fresh one does.
    c.clear_pwm_duty_callback("P1")
    again, fresh = stream(c, t_stop=5e-3), stream(pwm_charge(1e3), t_stop=5e-3)
    assert again[2:] == (True, "Transient completed") and again[0] == fresh[0]
    assert all(np.array_equal(a, b) for a, b in zip(again[1], fresh[1]))


def interrupt_at_third_call(how, calls):
    def callback(*args):
        calls.append(args)
        if len(calls) == 3:
            if how == "raise":
                raise KeyboardInterrupt
            _thread.interrupt_main()  # what Ctrl-C does: the handler raises in this callback
        return False
    return callback


@pytest.mark.parametrize("how", ["raise", "interrupt_main"])
@pytest.mark.parametrize("site", ["data_callback", "progress_callback", "cancel_check"])
def test_ctrl_c_in_a_callback_stops_the_run_and_propagates(site, how, ctrl_c_raises):
    c = rc_charge()
    calls = []
    with pytest.raises(KeyboardInterrupt):
        stream(c, t_stop=1e-2, emit_interval=1, **{site: interrupt_at_third_call(how, calls)})
    # The run stopped at the sample of the interrupt; only the final report follows it.
    assert len(calls) <= 4
    assert sys.exc_info() == (None, None, None)
    again, fresh = stream(c), stream(rc_charge())
    assert again[0] == fresh[0] and np.array_equal(again[1], fresh[1]) and again[2:] == fresh[2:]


def test_a_wrong_x0_is_reported_once_at_the_end():
    rec = Recorder()
    times, states, success, message = tv.run_transient_streaming(
        rc_charge(), 0.0, 1e-3, 1e-5, np.zeros(2), data_callback=rec.on_data, progress_callback=rec.on_progress,
        emit_interval=1)
    assert (times, states, success) == ([], [], False)
    assert message == "Initial state size mismatch: expected 3, got 2"
    assert rec.data == [] and rec.progress == [(100.0, message)]


@pytest.mark.parametrize("call", [
    lambda c: tv.run_transient_streaming(None, 0.0, 1e-3, 1e-5),
    lambda c: tv.run_transient_streaming(c, 0.0, 1e-3, 1e-5, newton_options=None),
    lambda c: tv.run_transient_streaming(c, 0.0, 1e-3, 1e-5, np.zeros(3), linear_solver=None),
    lambda c: tv.run_transient_streaming(c, 0.0, 1e-3, 1e-5, emit_interval=2.0),
])
def test_arguments_that_do_not_convert_match_no_overload(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(rc_charge())


def test_a_callback_may_read_its_circuit_but_not_change_it():
    c = rc_charge()
    seen, refused = [], []

    def on_data(t, voltages):
        seen.append((c.num_nodes(), c.node_names()))
        try:
            c.add_node("late")
        except RuntimeError as e:
            refused.append(str(e))

    _, _, success, _ = stream(c, data_callback=on_data)
    assert success and seen[0] == (2, ["in", "out"])
    assert set(refused) == {"Circuit is busy: it cannot be changed while it is being assembled or solved"}
    assert c.num_nodes() == 2


def test_another_thread_runs_during_the_streaming_run_but_not_during_the_plain_one():
    count, stop = [0], threading.Event()

    def spin():
        while not stop.is_set():
            count[0] += 1

    previous = sys.getswitchinterval()
    # Frequent hand-overs: a thread that wants the lock gets it within microseconds
    # whenever the holder runs Python code.
    sys.setswitchinterval(1e-5)
    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        c, x0 = rc_charge(), np.zeros(3)
        before = count[0]
        tv.run_transient(c, 0.0, 50.0, 1e-5, x0)
        plain = count[0] - before
        before = count[0]
        tv.run_transient_streaming(c, 0.0, 50.0, 1e-5, x0)
        streaming = count[0] - before
    finally:
        stop.set()
        spinner.join()
        sys.setswitchinterval(previous)
    # The spinner only gets the lock at the edges of the plain run, for a few hand-overs;
    # during the streaming run it shares the machine with the run (two cores are enough).
    assert streaming > 4 * max(plain, 1000)


def test_other_threads_cannot_use_a_circuit_while_it_streams():
    c, started, stop = rc_charge(), threading.Event(), threading.Event()
    outcome = {}

    def work():
        outcome["result"] = tv.run_transient_streaming(c, 0.0, 1e3, 1e-5, np.zeros(3),
                                                       data_callback=lambda t, v: started.set(),
                                                       cancel_check=stop.is_set, emit_interval=1)

    worker = threading.Thread(target=work)
    worker.start()
    try:
        assert started.wait(timeout=60)
        with pytest.raises(RuntimeError, match="^Circuit is in use by a running transient$"):
            c.node_names()
    finally:
        stop.set()
        worker.join()
    assert outcome["result"][2:] == (False, "Cancelled by user")
    assert c.node_names() == ["in", "out"]
