import threading

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import rc_charge

BUSY = "^Circuit is busy: it cannot be changed while it is being assembled or solved$"
IN_USE = "^Circuit is in use by a running transient$"


G_SWITCH = 1e-12
LOWER_LEG = 1.0 / (1.0 / 4e3 + G_SWITCH)
MIDDLE_VOLTAGE = 10.0 * LOWER_LEG / (1e3 + LOWER_LEG)


def pwm_divider():
    """A 10 V PWM source (on at t = 0) across 1 kOhm and 4 kOhm in series, its level
    driving switch S1, which conducts 1e-12 S either way across the 4 kOhm."""
    c = tv.Circuit()
    a, m = c.add_node("a"), c.add_node("m")
    c.add_pwm_voltage_source("P1", a, -1, 10.0, 0.0, 1e3, 0.5)
    c.add_resistor("R1", a, m, 1e3)
    c.add_resistor("R2", m, -1, 4e3)
    c.add_switch("S1", m, -1, False, G_SWITCH, G_SWITCH)
    c.bind_switch_driver("P1", "S1")
    return c


def shape(c):
    return (c.signal_names(), c.num_devices(), c.num_virtual_components())


def note_refusal(call, refusals):
    """Calls call and notes the message of the RuntimeError it raised, or that it raised none."""
    try:
        call()
        refusals.append("nothing raised")
    except RuntimeError as e:
        refusals.append(str(e))


MUTATIONS = {
    "add node": lambda c: c.add_node("late"),
    "add device": lambda c: c.add_resistor("R9", 0, -1, 1.0),
    "add virtual component": lambda c: c.add_virtual_component("gain", "G9", [0, 1]),
    "bind driver": lambda c: c.bind_switch_driver("P1", "S9"),
}

ENTRY_POINTS = {
    "assemble_jacobian": lambda c: c.assemble_jacobian(np.zeros(c.system_size())),
    "assemble_dc": lambda c: c.assemble_dc(),
    "solve_dc": lambda c: tv.solve_dc(c),
    "dc_operating_point": lambda c: tv.dc_operating_point(c),
    "initial_state": lambda c: c.initial_state(),
    "execute_mixed_domain_step": lambda c: c.execute_mixed_domain_step(np.zeros(c.system_size()), 0.0),
    "get_pwm_state": lambda c: c.get_pwm_state("P1"),
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("mutation", MUTATIONS)
def test_a_callback_cannot_change_its_own_circuit(entry, mutation):
    c = pwm_divider()
    before = shape(c)
    calls = []

    def duty(t):
        calls.append(t)
        MUTATIONS[mutation](c)
        return 0.5

    c.set_pwm_duty_callback("P1", duty)
    with pytest.raises(RuntimeError, match=BUSY):
        ENTRY_POINTS[entry](c)
    assert calls, "the callback never ran"
    assert shape(c) == before

    c.clear_pwm_duty_callback("P1")
    result = tv.solve_dc(c)
    assert result.success()
    assert result.solution[c.get_node("m")] == pytest.approx(MIDDLE_VOLTAGE, rel=1e-12)
    MUTATIONS[mutation](c)  # idle again: the change is accepted


WALKS = {name: entry for name, entry in ENTRY_POINTS.items() if name not in ("solve_dc", "dc_operating_point")}
WALKS["execute_mixed_domain_step"] = lambda c: c.execute_mixed_domain_step(np.zeros(3), 0.0).channel_values
STARTS = {
    "Simulator": lambda c: tv.Simulator(c),
    "solve_dc": lambda c: tv.solve_dc(c),
    "run_transient": lambda c: tv.run_transient(c, 0.0, 1e-4, 1e-5, np.zeros(3)),
}


@pytest.mark.parametrize("start", STARTS)
@pytest.mark.parametrize("walk", WALKS)
def test_no_analysis_starts_inside_a_walk(walk, start):
    reference_circuit = pwm_divider()
    reference_circuit.set_pwm_duty_callback("P1", lambda t: 0.5)
    expected = WALKS[walk](reference_circuit)

    c = pwm_divider()
    refusals = []

    def duty(t):
        note_refusal(lambda: STARTS[start](c), refusals)
        return 0.5

    c.set_pwm_duty_callback("P1", duty)
    walked = WALKS[walk](c)
    assert refusals and all(e == BUSY[1:-1] for e in refusals)
    # A run inside the walk would have moved the time and the histories under it.
    np.testing.assert_equal(walked, expected)
    c.clear_pwm_duty_callback("P1")
    STARTS[start](c)


def test_a_callback_may_read_its_circuit():
    c = pwm_divider()
    seen = []

    def duty(t):
        seen.append((c.num_nodes(), c.get_node("m"), c.node_names(), c.signal_names()[2]))
        return 0.5

    c.set_pwm_duty_callback("P1", duty)
    result = tv.solve_dc(c)
    assert result.success()
    assert result.solution[1] == pytest.approx(MIDDLE_VOLTAGE, rel=1e-12)
    assert seen[0] == (2, 1, ["a", "m"], "I(P1)")


def test_another_thread_cannot_change_a_circuit_while_it_is_solved():
    c = pwm_divider()
    entered, release = threading.Event(), threading.Event()
    outcome = {}

    def duty(t):
        entered.set()
        # Waiting gives up the interpreter lock, so the main thread runs while the
        # solve is inside this callback.
        release.wait(timeout=30)
        return 0.5

    def solve():
        outcome["result"] = tv.solve_dc(c)

    c.set_pwm_duty_callback("P1", duty)
    solver = threading.Thread(target=solve)
    solver.start()
    try:
        assert entered.wait(timeout=30)
        errors = []
        for k in range(20):
            try:
                c.add_resistor(f"X{k}", 0, -1, 1.0)
            except RuntimeError as e:
                errors.append(str(e))
        with pytest.raises(RuntimeError, match=IN_USE):
            c.add_node("late")
    finally:
        release.set()
        solver.join()
    assert len(errors) == 20 and all(e == IN_USE[1:-1] for e in errors)
    assert outcome["result"].success()
    assert outcome["result"].solution[1] == pytest.approx(MIDDLE_VOLTAGE, rel=1e-12)
    assert c.num_devices() == 4


ANALYSED = "^Circuit is being analysed: no other analysis or simulator may start on it until that analysis ends$"


def analyses(c, other):
    """Every way to start an analysis of c, or to change what a running one reads; other is
    a simulator of c made beforehand."""
    x0 = np.zeros(c.system_size())
    shooting = tv.PeriodicSteadyStateOptions()
    shooting.period, shooting.max_iterations = 1e-3, 1
    hb = tv.HarmonicBalanceOptions()
    hb.period, hb.num_samples, hb.max_iterations = 1e-3, 4, 1
    buffers = dict(time_buffer=np.zeros(20), states_buffer=np.zeros((20, c.system_size())),
                   status_buffer=np.zeros(3, dtype=np.int64))
    return {
        "Simulator": lambda: tv.Simulator(c),
        "run_transient": lambda: other.run_transient(),
        "run_transient(x0)": lambda: other.run_transient(x0),
        "dc_operating_point": lambda: other.dc_operating_point(),
        "run_periodic_shooting": lambda: other.run_periodic_shooting(x0, shooting),
        "run_harmonic_balance": lambda: other.run_harmonic_balance(x0, hb),
        "options": lambda: setattr(other, "options", other.options),
        "solve_dc": lambda: tv.solve_dc(c),
        "module dc_operating_point": lambda: tv.dc_operating_point(c),
        "module run_transient": lambda: tv.run_transient(c, 0.0, 1e-4, 1e-5, x0),
        "run_transient_streaming": lambda: tv.run_transient_streaming(c, 0.0, 1e-4, 1e-5, x0),
        "run_transient_shared": lambda: tv.run_transient_shared(c, 0.0, 1e-4, 1e-5, x0, **buffers),
    }


def fixed_run_options():
    o = tv.SimulationOptions()
    o.tstop, o.dt, o.step_mode = 2e-3, 1e-4, tv.StepMode.Fixed
    return o


@pytest.mark.parametrize("analysis", analyses(pwm_divider(), None))
def test_a_duty_callback_cannot_start_another_analysis_of_its_circuit(analysis):
    reference_circuit = pwm_divider()
    reference_circuit.set_pwm_duty_callback("P1", lambda t: 0.5)
    reference = tv.Simulator(reference_circuit, fixed_run_options()).run_transient(np.zeros(3))

    c = pwm_divider()
    other = tv.Simulator(c, fixed_run_options())
    attempt = analyses(c, other)[analysis]
    refusals = []

    def duty(t):
        if len(refusals) < 3:
            note_refusal(attempt, refusals)
        return 0.5

    c.set_pwm_duty_callback("P1", duty)
    result = tv.Simulator(c, fixed_run_options()).run_transient(np.zeros(3))
    assert refusals and all(e == ANALYSED[1:-1] for e in refusals)
    # The refused attempts left the run as it would have been without them.
    assert result.success and result.time == reference.time
    np.testing.assert_array_equal(result.states, reference.states)

    c.clear_pwm_duty_callback("P1")
    attempt()  # the run has ended: the same call works


def test_a_streaming_callback_cannot_rerun_its_circuit():
    c, errors = rc_charge(), []

    def data(t, voltages):
        try:
            tv.Simulator(c).run_transient()
        except RuntimeError as e:
            errors.append(str(e))

    streamed = tv.run_transient_streaming(c, 0.0, 1e-3, 1e-5, np.zeros(3), data_callback=data, emit_interval=1)
    plain = tv.run_transient_streaming(rc_charge(), 0.0, 1e-3, 1e-5, np.zeros(3))
    assert errors and all(e == ANALYSED[1:-1] for e in errors)
    assert streamed[0] == plain[0] and streamed[2:] == plain[2:] == (True, "Transient completed")
    np.testing.assert_array_equal(streamed[1], plain[1])
    assert tv.Simulator(c).run_transient().success


def pwm_rc():
    """A 10 V, 1 kHz PWM source P1 (on at t = 0) charging 1 uF through 1 kOhm; an integrator
    block keeps mixed-domain state of node "o". Unknowns: V(a), V(o), I(P1)."""
    c = tv.Circuit()
    a, o = c.add_node("a"), c.add_node("o")
    c.add_pwm_voltage_source("P1", a, -1, 10.0, 0.0, 1e3, 0.5)
    c.add_resistor("R1", a, o, 1e3)
    c.add_capacitor("C1", o, -1, 1e-6)
    c.add_virtual_component("integrator", "I1", [o, -1])
    return c


def short_run_options(step_mode=tv.StepMode.Fixed):
    o = tv.SimulationOptions()
    o.tstop, o.dt, o.step_mode = 1e-3, 2e-5, step_mode
    return o


def transient_answer(result):
    return result.success, np.array(result.time), np.array(result.states), dict(result.virtual_channels)


def shared_run(c):
    rows = 60
    buffers = dict(time_buffer=np.zeros(rows), states_buffer=np.zeros((rows, 3)),
                   status_buffer=np.zeros(3, dtype=np.int64))
    outcome = tv.run_transient_shared(c, 0.0, 1e-3, 2e-5, np.zeros(3), **buffers)
    return outcome, buffers["time_buffer"], buffers["states_buffer"]


def shooting(c):
    o = tv.PeriodicSteadyStateOptions()
    o.period, o.max_iterations = 1e-3, 2
    r = tv.Simulator(c, short_run_options()).run_periodic_shooting(np.zeros(3), o)
    return r.success, np.array(r.steady_state)


def harmonic_balance(c):
    o = tv.HarmonicBalanceOptions()
    o.period, o.num_samples, o.max_iterations = 1e-3, 8, 3
    r = tv.Simulator(c, short_run_options()).run_harmonic_balance(np.zeros(3), o)
    return r.success, np.array(r.solution)


# Every way an analysis holds a circuit, each returning what it computed.
HOLDERS = {
    # Variable steps: each ends where the source's next edge lies, which asks for the duty.
    "Simulator.run_transient": lambda c: transient_answer(
        tv.Simulator(c, short_run_options(tv.StepMode.Variable)).run_transient()),
    "Simulator.run_transient(x0)":
        lambda c: transient_answer(tv.Simulator(c, short_run_options()).run_transient(np.zeros(3))),
    "Simulator.dc_operating_point":
        lambda c: np.array(tv.Simulator(c, short_run_options()).dc_operating_point().newton_result.solution),
    "run_periodic_shooting": shooting,
    "run_harmonic_balance": harmonic_balance,
    "module run_transient": lambda c: tv.run_transient(c, 0.0, 1e-3, 2e-5),
    "module run_transient(x0)": lambda c: tv.run_transient(c, 0.0, 1e-3, 2e-5, np.zeros(3)),
    "run_transient_streaming": lambda c: tv.run_transient_streaming(c, 0.0, 1e-3, 2e-5, np.zeros(3)),
    "run_transient_shared": shared_run,
    "solve_dc": lambda c: np.array(tv.solve_dc(c).solution),
    "module dc_operating_point": lambda c: np.array(tv.dc_operating_point(c).newton_result.solution),
}

# Every kind of change to what a running analysis reads.
CHANGES = {
    "execute_mixed_domain_step": lambda c: c.execute_mixed_domain_step(np.full(3, 7.0), 0.5),
    "add_resistor": lambda c: c.add_resistor("RX", 1, -1, 10.0),
    "add_node and source": lambda c: c.add_voltage_source("VX", c.add_node("x"), -1, 1.0),
    "bind_switch_driver": lambda c: c.bind_switch_driver("P1", "S9"),
    "add_virtual_component": lambda c: c.add_virtual_component("gain", "G9", [0, 1]),
    "set_timestep": lambda c: c.set_timestep(1e-300),
    "set_current_time": lambda c: c.set_current_time(1e9),
    "assemble_jacobian": lambda c: c.assemble_jacobian(np.full(3, 7.0)),
    "assemble_dc": lambda c: c.assemble_dc(),
    "apply_numerical_regularization": lambda c: c.apply_numerical_regularization(switch_g_on_max=1.0),
}


def assert_same(answer, reference):
    if isinstance(answer, tuple):
        assert len(answer) == len(reference)
        for a, r in zip(answer, reference):
            assert_same(a, r)
    elif isinstance(answer, dict):
        assert answer.keys() == reference.keys()
        for key in answer:
            assert_same(answer[key], reference[key])
    else:
        np.testing.assert_array_equal(answer, reference)


REFERENCES = {}


def reference(holder):
    if holder not in REFERENCES:
        c = pwm_rc()
        c.set_pwm_duty_callback("P1", lambda t: 0.5)
        REFERENCES[holder] = HOLDERS[holder](c)
    return REFERENCES[holder]


def change_from_the_callback(c, holder, change):
    refusals = []

    def duty(t):
        # At every call: the run asks for the duty at several points of a step.
        note_refusal(lambda: change(c), refusals)
        return 0.5

    c.set_pwm_duty_callback("P1", duty)
    return HOLDERS[holder](c), refusals


def change_from_another_thread(c, holder, change):
    entered, release = threading.Event(), threading.Event()
    outcome, refusals = {}, []

    def duty(t):
        entered.set()
        # Waiting gives up the interpreter lock: the main thread tries the change while the
        # analysis is inside this callback.
        release.wait(timeout=30)
        return 0.5

    def run():
        outcome["answer"] = HOLDERS[holder](c)

    c.set_pwm_duty_callback("P1", duty)
    worker = threading.Thread(target=run)
    worker.start()
    try:
        assert entered.wait(timeout=30), "the analysis never asked for the duty"
        note_refusal(lambda: change(c), refusals)
    finally:
        release.set()
        worker.join()
    return outcome["answer"], refusals


# One rule: the run's own callbacks are told the circuit is busy, every other thread that
# it is in use.
REFUSAL = {change_from_the_callback: BUSY[1:-1], change_from_another_thread: IN_USE[1:-1]}


@pytest.mark.parametrize("source", [change_from_the_callback, change_from_another_thread],
                         ids=["from the callback", "from another thread"])
@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("holder", HOLDERS)
def test_a_held_circuit_refuses_every_change(holder, change, source):
    c = pwm_rc()
    answer, refusals = source(c, holder, CHANGES[change])
    assert refusals and set(refusals) == {REFUSAL[source]}, refusals
    # The refused changes left the analysis as it would have been without them.
    assert_same(answer, reference(holder))

    # Usable afterwards: a later run gives a fresh circuit's waveforms (the integrator's
    # state goes on from where the first run left it), and the change is accepted now that
    # nothing holds the circuit.
    c.set_pwm_duty_callback("P1", lambda t: 0.5)
    later = "Simulator.run_transient(x0)"
    assert_same(HOLDERS[later](c)[:3], reference(later)[:3])
    CHANGES[change](c)


def test_a_control_loop_may_read_and_retune_from_its_callback():
    c = pwm_rc()
    c.add_pwm_voltage_source("P2", c.add_node("b"), -1, 5.0, 0.0, 1e3, 0.5)
    c.add_resistor("R2", c.get_node("b"), -1, 1e3)
    seen = []

    def duty(t):
        seen.append((c.current_time(), c.num_nodes(), c.signal_names()[1], c.get_node("o")))
        c.set_pwm_duty("P2", 0.25)
        return 0.5

    c.set_pwm_duty_callback("P1", duty)
    result = tv.Simulator(c, short_run_options()).run_transient(np.zeros(c.system_size()))
    assert result.success, result.message
    assert seen and seen[0][1:] == (3, "V(o)", 1)
    # The retuned source is on for a quarter of the 1 ms period (for half as built): on at
    # 0.2 ms, off at 0.3 ms.
    b = c.get_node("b")
    level = dict(zip(np.round(np.array(result.time) * 1e5).astype(int), np.array(result.states)[:, b]))
    assert (level[20], level[30]) == (5.0, 0.0)


# What a control loop retunes from the run's own callbacks (allowed there), tried by another
# thread while the run is inside its duty callback.
RETUNINGS = {
    "set_pwm_duty": lambda c: c.set_pwm_duty("P1", 0.9),
    "set_pwm_duty_callback": lambda c: c.set_pwm_duty_callback("P1", lambda t: 0.9),
    "clear_pwm_duty_callback": lambda c: c.clear_pwm_duty_callback("P1"),
}


@pytest.mark.parametrize("retune", RETUNINGS)
@pytest.mark.parametrize("holder", HOLDERS)
def test_another_thread_cannot_retune_a_held_circuit(holder, retune):
    c = pwm_rc()
    answer, refusals = change_from_another_thread(c, holder, RETUNINGS[retune])
    assert refusals == [IN_USE[1:-1]]
    # The run went on with the callback it was inside, to the answer it gives untouched.
    assert_same(answer, reference(holder))
    RETUNINGS[retune](c)  # let go, the circuit takes it


class StartsARun:
    """An argument whose conversion to a number starts a streaming run of the circuit on
    another thread and returns once that run holds the circuit."""

    def __init__(self, c, value):
        self.c, self.value = c, value
        self.started, self.stop = threading.Event(), threading.Event()
        self.outcome = {}
        self.worker = threading.Thread(target=self.run)

    def run(self):
        self.outcome["result"] = tv.run_transient_streaming(
            self.c, 0.0, 10.0, 1e-5, np.zeros(self.c.system_size()), data_callback=lambda t, v: self.started.set(),
            cancel_check=self.stop.is_set, emit_interval=1)

    def converted(self):
        self.worker.start()
        assert self.started.wait(timeout=60)
        return self.value

    def __float__(self):
        return float(self.converted())

    def __bool__(self):
        return bool(self.converted())

    def finish(self):
        self.stop.set()
        self.worker.join()
        return self.outcome["result"][2:]


CONVERTED_LAST = {
    "set_pwm_duty": (lambda c, value: c.set_pwm_duty("P1", value), 0.25),
    "set_switch_state": (lambda c, value: c.set_switch_state("S1", value), True),
    "add_resistor": (lambda c, value: c.add_resistor("R9", 1, -1, value), 10.0),
}


@pytest.mark.parametrize("call", CONVERTED_LAST)
def test_the_rule_is_asked_once_every_argument_is_converted(call):
    make_call, value = CONVERTED_LAST[call]
    c = pwm_divider()
    before = shape(c)
    argument = StartsARun(c, value)
    try:
        with pytest.raises(RuntimeError, match=IN_USE):
            make_call(c, argument)
    finally:
        outcome = argument.finish()
    assert outcome == (False, "Cancelled by user")
    assert shape(c) == before
    make_call(c, value)  # let go, the circuit takes it
    assert tv.solve_dc(c).success()
