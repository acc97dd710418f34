"""A PWM source driving a switch through its target, in every transient entry point, against
the exact periodic steady state of the piecewise-linear buck."""

import numpy as np
import pytest

import tarvex.v2 as tv
from piecewise_buck import Buck, expm

VIN, L, C, R = 48.0, 100e-6, 100e-6, 5.0
G_ON, G_OFF = 1e3, 1e-9
PERIOD, DUTY = 1e-5, 0.37
PERIODS = 40


def buck():
    """48 V buck, 100 kHz PWM at duty 0.37 on S1's target, no virtual component."""
    c = tv.Circuit()
    vin, sw, out, gate = c.add_node("in"), c.add_node("sw"), c.add_node("out"), c.add_node("gate")
    c.add_voltage_source("Vin", vin, -1, VIN)
    c.add_pwm_voltage_source("Vg", gate, -1, 10.0, 0.0, 1.0 / PERIOD, DUTY)
    c.add_switch("S1", vin, sw, False, G_ON, G_OFF)
    c.add_diode("D1", -1, sw, G_ON, G_OFF)
    c.add_inductor("L1", sw, out, L)
    c.add_capacitor("C1", out, -1, C)
    c.add_resistor("R1", out, -1, R)
    c.bind_switch_driver("Vg", "S1")
    return c


# The linear systems of the state (i_L, v_C, integral of v_C, 1): switch closed and diode
# blocking (ON), switch open and diode conducting (OFF).
EXACT = Buck(VIN, L, C, R, G_ON, G_OFF)
ON, OFF = EXACT.matrices[True, False], EXACT.matrices[False, True]


def exact_periodic_start():
    cycle = expm(OFF * (1 - DUTY) * PERIOD) @ expm(ON * DUTY * PERIOD)
    i_l, v_c = np.linalg.solve(np.eye(2) - cycle[:2, :2], cycle[:2, 3])
    return np.array([i_l, v_c, 0.0, 1.0])


START = exact_periodic_start()


def exact_at(t):
    """(i_L, v_C, integral of v_C since the period's start) at time t of the periodic state."""
    tau = t - np.floor(t / PERIOD + 1e-9) * PERIOD
    if tau < DUTY * PERIOD:
        return expm(ON * tau) @ START
    return expm(OFF * (tau - DUTY * PERIOD)) @ expm(ON * DUTY * PERIOD) @ START


V_AVERAGE = (expm(OFF * (1 - DUTY) * PERIOD) @ expm(ON * DUTY * PERIOD) @ START)[2] / PERIOD


def start_state(c):
    """The exact periodic state; the other unknowns are found by the run's first step."""
    names = c.signal_names()
    x0 = np.zeros(c.system_size())
    x0[names.index("V(out)")], x0[names.index("I(L1)")] = START[1], START[0]
    return x0


def last_period(c, times, states):
    """Output average over the last period, and the largest distance of its inductor-current
    samples from the exact current at their times."""
    names = c.signal_names()
    t, x = np.asarray(times), np.asarray(states)
    keep = t >= t[-1] - PERIOD - 1e-12
    t, out, current = t[keep], x[keep, names.index("V(out)")], x[keep, names.index("I(L1)")]
    exact = np.array([exact_at(time)[0] for time in t])
    return np.trapezoid(out, t) / (t[-1] - t[0]), np.abs(current - exact).max()


def simulator_run(c, x0):
    o = tv.SimulationOptions()
    o.tstop = PERIODS * PERIOD
    r = tv.Simulator(c, o).run_transient(x0)
    return r.time, r.states, r.success, r.message


def shared_run(c, x0, dt):
    rows = int(PERIODS * PERIOD / dt) + 2
    times, states, status = np.zeros(rows), np.zeros((rows, c.system_size())), np.zeros(3, dtype=np.int64)
    success, message = tv.run_transient_shared(c, 0.0, PERIODS * PERIOD - 0.01 * dt, dt, x0, time_buffer=times,
                                               states_buffer=states, status_buffer=status)
    n = int(status[0])
    return times[:n], states[:n], success, message


@pytest.mark.parametrize("entry", [
    simulator_run,
    lambda c, x0: tv.run_transient(c, 0.0, PERIODS * PERIOD, 1e-6, x0),
    lambda c, x0: tv.run_transient_streaming(c, 0.0, PERIODS * PERIOD, 1e-6, x0),
    lambda c, x0: shared_run(c, x0, 1e-7),
    # Every edge falls inside a step, which ends on it and carries on from it.
    lambda c, x0: shared_run(c, x0, 3e-7),
], ids=["Simulator", "run_transient", "run_transient_streaming", "run_transient_shared",
        "run_transient_shared, edges inside the steps"])
def test_the_switch_follows_its_source_in_every_entry_point(entry):
    # From the exact periodic state: a switch left open, or switched off its source's edges,
    # moves the inductor current and the output away within a few periods.
    c = buck()
    times, states, success, message = entry(c, start_state(c))
    assert success, message
    average, current_error = last_period(c, times, states)
    assert average == pytest.approx(V_AVERAGE, rel=2e-3)
    assert current_error < 2e-3 * START[0]


BUCK_YAML = """schema: tarvex-v1
version: 1
components:
  - {type: voltage_source, name: Vin, nodes: [in, 0], value: 48}
  - name: Vgate
    type: voltage_source
    nodes: [gate, 0]
    target: S1
    waveform: {type: pwm, v_high: 10, v_low: 0, frequency: 100k, duty: 0.37}
  - {type: switch, name: S1, nodes: [in, sw], g_on: 1k, g_off: 1n}
  - {type: diode, name: D1, nodes: [0, sw]}
  - {type: inductor, name: L1, nodes: [sw, out], value: 100u}
  - {type: capacitor, name: C1, nodes: [out, 0], value: 100u}
  - {type: resistor, name: Rload, nodes: [out, 0], value: 5}
simulation: {tstart: 0, tstop: 1m, dt: 100n}
"""


def yaml_buck_run(**changes):
    parser = tv.YamlParser()
    c, options = parser.load_string(BUCK_YAML)
    assert not parser.errors, parser.errors
    for name, value in changes.items():
        setattr(options, name, value)
    result = tv.Simulator(c, options).run_transient(c.initial_state())
    assert result.success, result.message
    names = c.signal_names()
    states = np.array([np.asarray(x) for x in result.states])
    column = {name: states[:, names.index(name)] for name in ("V(sw)", "V(out)", "I(L1)")}
    return result, np.asarray(result.time), column


def test_a_diode_that_stops_conducting_leaves_no_ringing_behind():
    # From rest the inductor current falls to zero in each period of the start-up, with the
    # switch open: the diode blocks and node sw hangs between two leakages (1 nS each). The
    # inductor against them is a mode of 0.2 ps, which no step resolves; once it has decayed
    # no current flows and V(sw) equals V(out), until the switch closes (the sample just after
    # that edge holds V(sw) at the bus before the current has risen). Steps that ring on it
    # instead are stuck at the shortest step until the ringing dies out.
    result, t, x = yaml_buck_run()
    idle = np.abs(x["I(L1)"]) < 1e-6
    assert idle.sum() > 100  # the start-up does pass through idle intervals
    became_idle = np.where(idle & ~np.r_[False, idle[:-1]], t, -1.0)
    since = t - np.maximum.accumulate(became_idle)
    switch_open = np.mod(t, PERIOD) > DUTY * PERIOD
    settled = idle & (since > 20e-9) & switch_open
    np.testing.assert_allclose(x["V(sw)"][settled], x["V(out)"][settled], rtol=0, atol=1e-3 * VIN)
    # A fixed run at the run's dt takes 10,000 steps; the variable run needs no more.
    assert result.total_steps < 10_000 * 1.5

    _, t_fine, fine = yaml_buck_run(step_mode=tv.StepMode.Fixed, dt=10e-9, integrator=tv.Integrator.BDF1)
    last = t >= t[-1] - PERIOD
    last_fine = t_fine >= t_fine[-1] - PERIOD
    average = np.trapezoid(x["V(out)"][last], t[last]) / np.ptp(t[last])
    average_fine = np.trapezoid(fine["V(out)"][last_fine], t_fine[last_fine]) / np.ptp(t_fine[last_fine])
    assert average == pytest.approx(average_fine, rel=2e-3)
    assert x["I(L1)"][last].max() == pytest.approx(fine["I(L1)"][last_fine].max(), rel=2e-3)


def test_a_bridge_whose_source_floats_on_a_leakage_takes_few_steps():
    # The source's lower end is held to ground by 1 MOhm only: that node's voltage is the
    # diode currents' error times a megohm, but it stores nothing. The steps follow the
    # capacitor's voltage, and the output's average matches a fine fixed run of the
    # trapezoidal rule with far fewer steps.
    netlist = """schema: tarvex-v1
version: 1
components:
  - name: V1
    type: voltage_source
    nodes: [a, b]
    waveform: {type: sine, amplitude: 20, frequency: 50, offset: 0, phase: 0}
  - {type: resistor, name: Rg, nodes: [b, 0], value: 1meg}
  - {type: diode, name: D1, nodes: [a, p]}
  - {type: diode, name: D2, nodes: [b, p]}
  - {type: diode, name: D3, nodes: [n, a]}
  - {type: diode, name: D4, nodes: [n, b]}
  - {type: resistor, name: Rn, nodes: [n, 0], value: 1m}
  - {type: capacitor, name: C1, nodes: [p, n], value: 470u}
  - {type: resistor, name: RL, nodes: [p, n], value: 50}
simulation: {tstart: 0, tstop: 100m, dt: 10u}
"""

    def last_period_average(**settings):
        parser = tv.YamlParser()
        circuit, options = parser.load_string(netlist)
        assert not parser.errors
        for name, value in settings.items():
            setattr(options, name, value)
        result = tv.Simulator(circuit, options).run_transient(circuit.initial_state())
        assert result.success, result.message
        names = circuit.signal_names()
        t = np.asarray(result.time)
        states = np.array([np.asarray(s) for s in result.states])
        v = states[:, names.index("V(p)")] - states[:, names.index("V(n)")]
        m = t >= t[-1] - 0.02 - 1e-15
        return np.trapezoid(v[m], t[m]) / (t[m][-1] - t[m][0]), result.total_steps

    fine, fine_steps = last_period_average(step_mode=tv.StepMode.Fixed, dt=1e-6, integrator=tv.Integrator.Trapezoidal)
    average, steps = last_period_average()
    assert average == pytest.approx(fine, rel=2e-3)
    assert steps < fine_steps / 4


GENERATOR = "  - {type: pwm_generator, name: PG, nodes: [out, 0], frequency: 100k, duty: 0.4, target: S1}\n"


@pytest.mark.parametrize("old, new, error", [
    ("target: S1", "target: S9", "Target 'S9' of 'Vgate' names no switch"),
    ("target: S1", "target: Rload", "Target 'Rload' of 'Vgate' names no switch"),
    ("target: S1\n    waveform: {type: pwm", "target_component: D1\n    waveform: {type: pulse",
     "Target 'D1' of 'Vgate' names no switch"),
    ("simulation:", GENERATOR.replace("S1", "L1") + "simulation:", "Target 'L1' of 'PG' names no switch"),
])
def test_a_target_that_names_no_switch_is_a_load_diagnostic(old, new, error):
    # Checked once the whole netlist is built: S1 follows the source that drives it, and a
    # switch a source names is any switch kind, a MOSFET's included.
    parser = tv.YamlParser()
    text = BUCK_YAML.replace(old, new)
    assert text != BUCK_YAML
    parser.load_string(text)
    assert parser.errors == ["[TARVEX_YAML_E_PARAM_INVALID] " + error]
    mosfet = BUCK_YAML.replace("type: switch, name: S1, nodes: [in, sw], g_on: 1k, g_off: 1n",
                               "type: mosfet, name: S1, nodes: [gate, in, sw]")
    generator = BUCK_YAML.replace("    target: S1\n", "").replace("simulation:", GENERATOR + "simulation:")
    for good in (BUCK_YAML, mosfet, generator):
        c, options = parser.load_string(good)
        assert not parser.errors, parser.errors
    options.tstop = 20e-6
    assert tv.Simulator(c, options).run_transient(c.initial_state()).success
