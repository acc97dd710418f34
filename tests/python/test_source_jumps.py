"""States an ideal source forces to jump (a capacitor across the source, from rest or at an
edge) and switches gated directly by a source: after the jump the run goes on from the
state and the derivatives just after it, and a gate's edge is its switch's edge."""

import numpy as np
import pytest

import tarvex.v2 as tv

R, C = 1e3, 1e-6


def simulator_run(mode):
    def run(circuit, t_stop, dt):
        options = tv.SimulationOptions()
        options.tstop, options.dt = t_stop, dt
        if mode != "default options":
            options.step_mode = tv.StepMode.Fixed if mode == "fixed" else tv.StepMode.Variable
        result = tv.Simulator(circuit, options).run_transient(circuit.initial_state())
        assert result.success, result.message
        return np.array(result.time), np.array(result.states)
    return run


def module_run(circuit, t_stop, dt):
    times, states, success, message = tv.run_transient(circuit, 0.0, t_stop, dt, circuit.initial_state())
    assert success, message
    return np.array(times), np.array(states)


RUNS = {mode: simulator_run(mode) for mode in ("default options", "fixed", "variable")}
RUNS["run_transient"] = module_run


def across_source(add_source):
    """The source on node "a" with 1 uF and 1 kOhm across it."""
    c = tv.Circuit()
    a = c.add_node("a")
    add_source(c, a)
    c.add_capacitor("C1", a, -1, C)
    c.add_resistor("R1", a, -1, R)
    return c


@pytest.mark.parametrize("run", RUNS)
def test_a_capacitor_across_a_source_from_rest_draws_only_the_load_current(run):
    # The capacitor jumps to 1 V at the start and stays there: the source then carries the
    # resistor's 1 mA and nothing else, at every sample after the start.
    c = across_source(lambda c, a: c.add_voltage_source("V1", a, -1, 1.0))
    times, states = RUNS[run](c, 1e-2, 1e-6)
    current = states[1:, c.signal_names().index("I(V1)")]
    np.testing.assert_allclose(current, -1e-3, rtol=1e-2)


def pwm_source(c, a):
    c.add_pwm_voltage_source("V1", a, -1, 1.0, 0.0, 1e3, 0.3)


def pulse_source(c, a):
    p = tv.PulseParams()
    p.v_initial, p.v_pulse, p.t_delay, p.t_rise, p.t_fall, p.t_width, p.period = 0.0, 1.0, 2e-4, 0.0, 0.0, 3e-4, 1e-3
    c.add_pulse_voltage_source("V1", a, -1, p)


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("add_source", [pwm_source, pulse_source], ids=["pwm", "pulse"])
def test_a_capacitor_across_an_edged_source_draws_only_the_load_current_between_edges(run, add_source):
    # At each edge the capacitor jumps with the source; between edges its voltage is the
    # source's, constant, so the source's current is the resistor's: -V / R.
    c = across_source(add_source)
    times, states = RUNS[run](c, 3e-3, 1e-5)
    names = c.signal_names()
    voltage, current = states[:, names.index("V(a)")], states[:, names.index("I(V1)")]
    np.testing.assert_allclose(current[1:], -voltage[1:] / R, rtol=0, atol=1e-5)
    assert voltage.max() == pytest.approx(1.0) and voltage.min() == pytest.approx(0.0)


@pytest.mark.parametrize("mode", ["fixed", "variable"])
def test_a_switch_gated_by_a_source_switches_at_the_sources_edges(mode):
    # A 0 / 20 V gate of 10 kHz and duty 0.3 on a voltage-controlled switch of threshold 10 V:
    # the switch turns on at k * 100 us and off at k * 100 us + 30 us, exactly where the gate
    # jumps across its threshold.
    c = tv.Circuit()
    supply, gate, out = c.add_node("in"), c.add_node("g"), c.add_node("out")
    c.add_voltage_source("V1", supply, -1, 10.0)
    c.add_pwm_voltage_source("VG", gate, -1, 20.0, 0.0, 1e4, 0.3)
    c.add_vcswitch("S1", gate, supply, out, 10.0)
    c.add_resistor("R1", out, -1, 10.0)
    options = tv.SimulationOptions()
    options.tstop, options.dt = 5e-4, 1e-6
    options.step_mode = tv.StepMode.Fixed if mode == "fixed" else tv.StepMode.Variable
    result = tv.Simulator(c, options).run_transient(np.zeros(c.system_size()))
    assert result.success, result.message
    events = [(e.time, e.type) for e in result.events if e.component == "S1"]
    expected = []
    for k in range(5):
        expected += [(k * 1e-4, tv.SimulationEventType.SwitchOn), (k * 1e-4 + 3e-5, tv.SimulationEventType.SwitchOff)]
    assert [kind for _, kind in events] == [kind for _, kind in expected]
    np.testing.assert_allclose([time for time, _ in events], [time for time, _ in expected], rtol=0, atol=1e-12)


@pytest.mark.parametrize("integrator", [tv.Integrator.Trapezoidal, tv.Integrator.TRBDF2, tv.Integrator.BDF1])
def test_a_capacitor_charged_through_a_milliohm_settles_after_each_edge_of_a_fixed_run(integrator):
    # A 10 V, 1 kHz PWM source charges 1 uF through 1 mOhm: a time constant of 1 ns against
    # fixed steps of 10 us. A nanosecond after each edge the capacitor is at the source's
    # level and carries no current; the trapezoidal rule, left to the edge's 10 kA, would
    # carry them on alternating from step to step, undamped.
    c = tv.Circuit()
    a, b = c.add_node("a"), c.add_node("b")
    c.add_pwm_voltage_source("P1", a, -1, 10.0, 0.0, 1e3, 0.5)
    c.add_resistor("R1", a, b, 1e-3)
    c.add_capacitor("C1", b, -1, 1e-6)
    options = tv.SimulationOptions()
    options.tstop, options.dt, options.step_mode = 3e-3, 1e-5, tv.StepMode.Fixed
    options.integrator = integrator
    result = tv.Simulator(c, options).run_transient(np.zeros(c.system_size()))
    assert result.success, result.message
    t, states = np.array(result.time), np.array(result.states)
    names = c.signal_names()
    voltage, current = states[:, names.index("V(b)")], states[:, names.index("I(P1)")]
    # Every sample more than one step after an edge (they fall every 500 us).
    settled = np.round(t / 1e-5) % 50 >= 2
    level = np.where(np.floor(t[settled] / 5e-4 + 1e-9) % 2 == 0, 10.0, 0.0)
    np.testing.assert_allclose(voltage[settled], level, rtol=0, atol=1e-6)
    np.testing.assert_allclose(current[settled], 0.0, rtol=0, atol=1e-3)
