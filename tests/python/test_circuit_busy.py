import threading

import numpy as np
import pytest

import tarvex.v2 as tv

BUSY = "^Circuit is busy: it cannot be changed while it is being assembled or solved$"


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
        with pytest.raises(RuntimeError, match=BUSY):
            c.add_node("late")
    finally:
        release.set()
        solver.join()
    assert len(errors) == 20 and all(e == BUSY[1:-1] for e in errors)
    assert outcome["result"].success()
    assert outcome["result"].solution[1] == pytest.approx(MIDDLE_VOLTAGE, rel=1e-12)
    assert c.num_devices() == 4
