"""Answers that depend on the circuit and the call's own inputs only: a DC point takes the
sources at the start of its window and a run starts from its own state, whatever ran on the
circuit or the simulator before."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import RC_C, RC_R, RC_V, rc_charge

F = 1e3  # Hz, every source below
R, C = 1e3, 1e-6  # the RC low-pass
TAU = R * C


def sine_rc():
    """A 1 V, 1 kHz sine at node a into 1 kOhm and 1 uF: nodes a, b, then I(V1)."""
    c = tv.Circuit()
    a, b = c.add_node("a"), c.add_node("b")
    c.add_sine_voltage_source("V1", a, -1, 1.0, F)
    c.add_resistor("R1", a, b, R)
    c.add_capacitor("C1", b, -1, C)
    return c


def pwm_rl():
    """A 10 V / 0 V, 1 kHz PWM (high first) into 10 Ohm and 1 mH: nodes a, b, then I(P1), I(L1)."""
    c = tv.Circuit()
    a, b = c.add_node("a"), c.add_node("b")
    c.add_pwm_voltage_source("P1", a, -1, 10.0, 0.0, F, 0.5)
    c.add_resistor("R1", a, b, 10.0)
    c.add_inductor("L1", b, -1, 1e-3)
    return c


def driven_switch():
    """10 V through a switch its 1 kHz PWM gate closes (high first) into 10 Ohm || 1 uF:
    nodes in, g, out, then I(Vin), I(Vg)."""
    c = tv.Circuit()
    vin, g, out = c.add_node("in"), c.add_node("g"), c.add_node("out")
    c.add_voltage_source("Vin", vin, -1, 10.0)
    c.add_pwm_voltage_source("Vg", g, -1, 10.0, 0.0, F, 0.5)
    c.add_switch("S1", vin, out)
    c.bind_switch_driver("Vg", "S1")
    c.add_resistor("R1", out, -1, 10.0)
    c.add_capacitor("C1", out, -1, 1e-6)
    return c


# At t = 0 the sine is 0 and both PWM sources are high; the capacitors are open and the
# inductor a short. Each earlier run ends where its source stands elsewhere: the sine at
# sin(2 pi 12.3) = 0.951, the PWM sources low (0.7 of a period).
DC_CASES = {
    "sine into RC": (sine_rc, 12.3e-3, [0.0, 0.0, 0.0]),
    "PWM into RL": (pwm_rl, 12.7e-3, [10.0, 0.0, -1.0, 1.0]),
    "PWM-driven switch": (driven_switch, 12.7e-3, [10.0, 10.0, 10.0 * 10.0 / (10.0 + 1e-6), -1.0, 0.0]),
}


def options(t_stop, dt=1e-5, t_start=0.0):
    o = tv.SimulationOptions()
    o.tstart, o.tstop, o.dt = t_start, t_stop, dt
    return o


def earlier_run(c, t_stop):
    result = tv.Simulator(c, options(t_stop)).run_transient(np.zeros(c.initial_state().size))
    assert result.success, result.message


DC_ENTRIES = {
    "Simulator.run_transient": lambda c: tv.Simulator(c, options(1e-3)).run_transient().states[0],
    "run_transient": lambda c: tv.run_transient(c, 0.0, 1e-3, 1e-5)[1][0],
    "Simulator.dc_operating_point": lambda c: tv.Simulator(c, options(1e-3)).dc_operating_point().newton_result.solution,
    "dc_operating_point": lambda c: tv.dc_operating_point(c).newton_result.solution,
    "solve_dc": lambda c: tv.solve_dc(c).solution,
}


@pytest.mark.parametrize("entry", DC_ENTRIES)
@pytest.mark.parametrize("case", DC_CASES)
def test_a_dc_point_is_the_same_after_an_earlier_run(case, entry):
    make, t_end, expected = DC_CASES[case]
    fresh = np.array(DC_ENTRIES[entry](make()))
    np.testing.assert_allclose(fresh, expected, atol=1e-9)
    c = make()
    earlier_run(c, t_end)
    assert DC_ENTRIES[entry](c).tobytes() == fresh.tobytes()
    # And again after a DC point of its own and one more run.
    earlier_run(c, 2 * t_end)
    assert DC_ENTRIES[entry](c).tobytes() == fresh.tobytes()


def sine_rc_output(t):
    """V(b) of the sine into RC from rest at t = 0 (closed form)."""
    wt = 2 * math.pi * F * TAU
    return (math.sin(2 * math.pi * F * t) - wt * math.cos(2 * math.pi * F * t) + wt * math.exp(-t / TAU)) / (1 + wt * wt)


def test_a_run_from_the_dc_point_after_an_earlier_run_follows_the_closed_form():
    c = sine_rc()
    earlier_run(c, 12.3e-3)
    result = tv.Simulator(c, options(3e-3, dt=1e-6)).run_transient()
    assert result.success, result.message
    np.testing.assert_array_equal(result.states[0], [0.0, 0.0, 0.0])
    # At 2 ms the output is -0.1341 V; started from the sine at 12.3 ms it read -0.0055 V.
    exact = [sine_rc_output(t) for t in result.time]
    np.testing.assert_allclose([s[1] for s in result.states], exact, atol=2e-4)


@pytest.mark.parametrize("entry", {
    "Simulator.run_transient": lambda c, o: tv.Simulator(c, o).run_transient().states[0],
    "run_transient": lambda c, o: tv.run_transient(c, o.tstart, o.tstop, o.dt)[1][0],
    "Simulator.dc_operating_point": lambda c, o: tv.Simulator(c, o).dc_operating_point().newton_result.solution,
}.items(), ids=lambda item: item[0])
def test_a_dc_point_takes_the_sources_at_tstart(entry):
    _, dc_point = entry
    c = sine_rc()
    earlier_run(c, 12.3e-3)
    # A quarter period in, the sine stands at its 1 V crest; the capacitor is open.
    np.testing.assert_allclose(dc_point(c, options(1e-3, t_start=0.25e-3)), [1.0, 1.0, 0.0], atol=1e-12)


def test_a_dc_point_refuses_a_start_time_it_cannot_evaluate_the_sources_at():
    c = sine_rc()
    result = tv.Simulator(c, options(1e-3, t_start=math.nan)).dc_operating_point()
    assert not result.success and result.message == "Invalid option tstart = nan: must be finite"
    assert tv.Simulator(c, options(1e-3)).dc_operating_point().success


# A buck converter whose PWM duty comes from a callback that can be told to raise: a
# variable-step run commutates the switch and the diode, so that its steps depend on every
# history the step controller, the recovery ladder and the linear solver keep.
class DutyBroken(Exception):
    pass


def buck(duty_breaks=None):
    c = tv.Circuit()
    vin, g, sw, out = (c.add_node(n) for n in ("in", "g", "sw", "out"))
    c.add_voltage_source("Vin", vin, -1, 48.0)
    c.add_pwm_voltage_source("Vg", g, -1, 10.0, 0.0, 100e3, 0.5)
    calls = [0]

    def duty(t):
        calls[0] += 1
        if duty_breaks is not None and calls[0] == duty_breaks:
            raise DutyBroken()
        return 0.5

    c.set_pwm_duty_callback("Vg", duty)
    c.add_switch("S1", vin, sw)
    c.bind_switch_driver("Vg", "S1")
    c.add_diode("D1", -1, sw)
    c.add_inductor("L1", sw, out, 100e-6)
    c.add_capacitor("C1", out, -1, 100e-6)
    c.add_resistor("Rload", out, -1, 5.0)
    return c


def buck_options():
    o = options(2e-4, dt=1e-7)
    o.step_mode = tv.StepMode.Variable
    return o


def a_run_from_an_absurd_state(simulator, c):
    # Its steps solve (every norm on the way is scaled), and the switch's loss overflows.
    result = simulator.run_transient(np.full(c.initial_state().size, 1e300))
    assert not result.success and "not finite" in result.message


def a_run_its_duty_callback_breaks_off(simulator, c):
    with pytest.raises(DutyBroken):
        simulator.run_transient(c.initial_state())


def another_window_and_step(simulator, c):
    o = buck_options()
    o.tstop, o.dt, o.step_mode = 3.7e-4, 3e-7, tv.StepMode.Fixed
    for result in (tv.Simulator(c, o).run_transient(c.initial_state()), tv.Simulator(c, o).run_transient()):
        assert result.success, result.message


def the_same_run(simulator, c):
    assert simulator.run_transient(c.initial_state()).success


def outcome(result):
    """Everything a run reports of the circuit, bit for bit."""
    return (result.success, result.message, result.time, [s.tobytes() for s in result.states],
            [(e.time, e.type, e.component, e.value1, e.value2) for e in result.events])


@pytest.mark.parametrize("before", [the_same_run, a_run_from_an_absurd_state, a_run_its_duty_callback_breaks_off,
                                    another_window_and_step])
def test_a_run_depends_only_on_its_inputs(before):
    c = buck(duty_breaks=300 if before is a_run_its_duty_callback_breaks_off else None)
    simulator = tv.Simulator(c, buck_options())
    before(simulator, c)
    np.testing.assert_array_equal(c.initial_state(), buck().initial_state())
    fresh = buck()
    later_runs = {
        "the same simulator from the initial state": (
            simulator.run_transient(c.initial_state()),
            tv.Simulator(fresh, buck_options()).run_transient(fresh.initial_state())),
        "a new simulator from the DC point": (
            tv.Simulator(c, buck_options()).run_transient(), tv.Simulator(buck(), buck_options()).run_transient()),
    }
    for name, (later, reference) in later_runs.items():
        assert reference.success, reference.message
        assert outcome(later) == outcome(reference), name


# A Simulator built before its circuit was finished: a 5 V source charging 1 uF through
# 1 kOhm, then a switch from its output to ground (1 kOhm on) that a 1 kHz gate closes for
# 30 % of each period.
G_ON, G_OFF, DUTY = 1e-3, 1e-9, 0.3


def gate_source(c):
    c.add_switch("S1", c.get_node("out"), -1, False, G_ON, G_OFF)
    c.add_pwm_voltage_source("Vg", c.add_node("g"), -1, 10.0, 0.0, F, DUTY)
    c.bind_switch_driver("Vg", "S1")


def gate_generator(c):
    c.add_switch("S1", c.get_node("out"), -1, False, G_ON, G_OFF)
    c.add_virtual_component("pwm_generator", "PWM1", [-1], {"frequency": F, "duty": DUTY}, {"target": "S1"})


# Each period's pieces (switch closed, share of the period): the source is high first, the
# generator's pulse is centred on the period's start.
SOURCE_PERIOD = [(True, DUTY), (False, 1.0 - DUTY)]
GENERATOR_PERIOD = [(True, DUTY / 2), (False, 1.0 - DUTY), (True, DUTY / 2)]


def exact_gated_rc(t_end, period):
    """The output at t_end, from rest, of the RC whose switch goes through the period's pieces:
    piecewise exponentials towards each topology's level."""
    v, t = 0.0, 0.0
    while t < t_end - 1e-12:
        for closed, share in period:
            g = 1.0 / RC_R + (G_ON if closed else G_OFF)
            level = RC_V / RC_R / g
            v = level + (v - level) * math.exp(-share / F * g / RC_C)
        t += 1.0 / F
    return v


@pytest.mark.parametrize("finish, period", [(gate_source, SOURCE_PERIOD), (gate_generator, GENERATOR_PERIOD)],
                         ids=["gate source", "pwm_generator"])
@pytest.mark.parametrize("fixed", [False, True], ids=["variable steps", "fixed steps"])
def test_a_simulator_built_before_the_circuit_was_finished_runs_the_finished_circuit(finish, period, fixed):
    o = tv.SimulationOptions()
    o.tstop = 5e-3
    if fixed:
        o.step_mode, o.dt = tv.StepMode.Fixed, 1e-5
    early = rc_charge()
    built_early = tv.Simulator(early, o)
    finish(early)
    late = rc_charge()
    finish(late)
    x0 = np.zeros(early.system_size())
    result = built_early.run_transient(x0)
    assert result.success, result.message
    assert outcome(result) == outcome(tv.Simulator(late, o).run_transient(x0))
    # Every edge followed, each topology for its own time: the exact output within the
    # integrators' error (the gate ignored would end at the RC's 5 V).
    assert result.states[-1][1] == pytest.approx(exact_gated_rc(5e-3, period), rel=1e-4)


def test_a_sampled_controller_added_after_the_simulator_samples_on_its_clock():
    # A PI reading a 1 V, 1 kHz sine, sampled every 10 us: its output changes at 0, 10 us,
    # 20 us ... to kp e_k + ki sum_(j <= k) e_j P, whatever the simulator was built on.
    def sine_into_controller(c):
        c.add_virtual_component("pi_controller", "PI1", [c.get_node("a"), -1, c.add_node("ctl")],
                                {"kp": 0.5, "ki": 100.0})

    o = tv.SimulationOptions()
    o.tstop, o.control_mode, o.control_sample_time = 100e-6, tv.ControlUpdateMode.Discrete, 10e-6
    early = sine_rc()
    built_early = tv.Simulator(early, o)
    sine_into_controller(early)
    result = built_early.run_transient()
    assert result.success, result.message
    t, out = np.array(result.time), np.array(result.virtual_channels["PI1"])
    k = np.floor(t / 10e-6 + 1e-9).astype(int)
    e = np.sin(2.0 * math.pi * F * np.arange(k.max() + 1) * 10e-6)
    law = 0.5 * e + 100.0 * np.cumsum(np.r_[0.0, e[1:] * 10e-6])
    np.testing.assert_allclose(out, law[k], rtol=0, atol=1e-12)
    late = sine_rc()
    sine_into_controller(late)
    assert outcome(result) == outcome(tv.Simulator(late, o).run_transient())



@pytest.mark.parametrize("tstop", [200e-6, 2e-3, 10e-3])
def test_backward_euler_asked_for_steps_by_its_own_error(tstop):
    # A 10 V, 10 kHz sine into 10 Ohm and 1 uF (tau = 10 us) with backward Euler and no step
    # mode. Each step is held to the tolerance by its own error, as the method the run was
    # asked for: the steps grow with the window, no faster (held to the run's whole error,
    # first-order steps crawled at picoseconds and a 10 ms window stopped advancing), and
    # placed by that error they are about as accurate as as many equal steps.
    def run(options):
        c = tv.Circuit()
        a, b = c.add_node("a"), c.add_node("b")
        c.add_sine_voltage_source("V1", a, -1, 10.0, 1e4)
        c.add_resistor("R1", a, b, 10.0)
        c.add_capacitor("C1", b, -1, 1e-6)
        options.tstop = tstop
        options.integrator = tv.Integrator.BDF1
        result = tv.Simulator(c, options).run_transient(c.initial_state())
        assert result.success, result.message
        t = np.asarray(result.time)
        w, tau = 2 * math.pi * 1e4, 1e-5
        phase = math.atan(w * tau)
        exact = 10.0 * (np.sin(w * t - phase) + math.sin(phase) * np.exp(-t / tau)) / math.hypot(1.0, w * tau)
        return result.total_steps, np.abs(np.asarray(result.states)[:, 1] - exact).max()

    steps, error = run(tv.SimulationOptions())
    assert steps <= 2500 * tstop / 1e-3
    equal = tv.SimulationOptions()
    equal.step_mode, equal.dt = tv.StepMode.Fixed, tstop / steps
    assert error <= 1.5 * run(equal)[1]


SINE_RC_NETLIST = """schema: tarvex-v1
version: 1
components:
  - {type: voltage_source, name: V1, nodes: [a, 0], waveform: {type: sine, amplitude: 10, frequency: 10k}}
  - {type: resistor, name: R1, nodes: [a, b], value: 10}
  - {type: capacitor, name: C1, nodes: [b, 0], value: 1u}
simulation:
  tstop: %r
  integrator: bdf1
"""


def backward_euler_sine_rc(form, tstop):
    if form == "netlist":
        parser = tv.YamlParser()
        c, options = parser.load_string(SINE_RC_NETLIST % tstop)
        assert not parser.errors, parser.errors
    else:
        c = tv.Circuit()
        a, b = c.add_node("a"), c.add_node("b")
        c.add_sine_voltage_source("V1", a, -1, 10.0, 1e4)
        c.add_resistor("R1", a, b, 10.0)
        c.add_capacitor("C1", b, -1, 1e-6)
        options = tv.SimulationOptions()
        options.tstop, options.integrator = tstop, tv.Integrator.BDF1
    return tv.Simulator(c, options).run_transient(c.initial_state())


@pytest.mark.parametrize("form", ["SimulationOptions", "netlist"])
def test_backward_euler_steps_grow_in_proportion_to_the_window(form):
    # The same sine into 10 Ohm and 1 uF by backward Euler, asked for from Python or in a
    # netlist. Held to the whole run's error, its steps once shrank as the window grew, and
    # 10 ms stopped advancing at 1.5 us. Every window reaches its end, and in the steady state
    # each period costs as many steps: four and ten times the window take at most 10 % more
    # than four and ten times the steps.
    steps = {}
    for tstop in (1e-3, 4e-3, 10e-3):
        result = backward_euler_sine_rc(form, tstop)
        assert result.success, result.message
        assert result.time[-1] == tstop
        steps[tstop] = result.total_steps
    assert steps[4e-3] <= 4.4 * steps[1e-3]
    assert steps[10e-3] <= 11 * steps[1e-3]
